// The Windows stub under wine: the same archives as the POSIX stub, with the same switches
// and the same files in the way, must end with the same status, print the same text (CR LF
// line ends, the own path as Windows names it) and leave the same files with the same bytes.
// Where Windows differs, the tests say so: names that Windows gives another meaning (devices,
// trailing dots and blanks) are refused as unsafe there and extracted on POSIX. Each test runs
// its cases in one wine session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive_edits.h"
#include "archive_writer.h"
#include "compressed_samples.h"
#include "crc32.h"
#include "damaged_archives.h"
#include "dosbox_run.h"
#include "sfx_run.h"
#include "sweep_support.h"
#include "wine_run.h"

namespace vez::test {
namespace {

namespace fs = std::filesystem;
using pack::Bytes;
using Args = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

#define SKIP_WITHOUT_WINE()                                                                      \
    do {                                                                                         \
        if (std::string missing = missing_for_wine(); !missing.empty()) GTEST_SKIP() << missing; \
    } while (0)

// One run: the archive behind the stub, the arguments, what the working directory holds
// first ("<dir>" for a directory), and the status both stubs must end with.
struct Case {
    std::string label;
    Bytes archive;
    Args args;
    Files before;
    int status;
};

void populate(const fs::path& root, const Files& files) {
    for (const auto& [name, contents] : files) {
        if (contents == "<dir>") {
            fs::create_directories(root / name);
        } else {
            fs::create_directories((root / name).parent_path());
            pack::write_file((root / name).string(), bytes_of(contents));
        }
    }
}

// Runs every case under wine (one session) and on POSIX, and compares them; returns the
// Windows runs (none when the session failed).
std::vector<WineResult> expect_same_as_posix(const std::vector<Case>& cases) {
    WineSession wine;
    const Bytes stub = windows_stub_bytes();
    for (const Case& c : cases) {
        std::size_t run = wine.add(pack::make_sfx(stub, c.archive), c.args);
        populate(wine.working_directory(run), c.before);
    }
    wine.run();
    if (::testing::Test::HasFatalFailure()) return {};
    std::vector<WineResult> results;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        SfxCase posix(c.archive);
        populate(posix.cwd(), c.before);
        RunResult expected = posix.run(c.args);
        const WineResult& got = wine.result(i);
        EXPECT_EQ(expected.status, c.status);
        EXPECT_EQ(got.status, c.status) << got.output;
        EXPECT_EQ(got.output, as_dos_output(expected.output, wine.program_path(i)));
        EXPECT_EQ(got.files, posix.files());
        results.push_back(got);
    }
    return results;
}

// An archive of one entry stored under name exactly as given, then SAFE.TXT.
Bytes with_raw_name(const std::string& name, bool directory = false) {
    pack::Header h;
    h.name = name;
    h.file_type = directory ? pack::FILE_TYPE_DIRECTORY : pack::FILE_TYPE_BINARY;
    const Bytes data = directory ? Bytes{} : bytes_of("unsafe");
    h.compressed_size = h.uncompressed_size = static_cast<std::uint32_t>(data.size());
    h.file_crc = pack::crc32(data);
    pack::ArchiveWriter writer;
    writer.add_raw(h, data);
    writer.add_file("SAFE.TXT", bytes_of("safe"));
    return writer.finish();
}

TEST(WineEndToEnd, ExtractsLikeThePosixStub) {
    SKIP_WITHOUT_WINE();
    ArchiveContents contents;
    const Bytes sample = sample_archive(contents, 30000);

    pack::ArchiveWriter nested("Nested directories.\n");
    nested.add_directory("TOP");
    nested.add_file("TOP\\SUB\\DEEP\\LEAF.TXT", bytes_of("leaf\n"), {.method = pack::METHOD_COMPRESSED});
    nested.add_directory("TOP\\EMPTY");
    nested.add_file("TOP\\SUB\\TWO.BIN", random_bytes(3000, 1));

    pack::ArchiveWriter levels("Levels.\n");
    for (int level : {1, 6, 9}) {
        const std::string digit(1, static_cast<char>('0' + level));
        const auto seed = static_cast<std::uint32_t>(level);
        levels.add_file("TEXT" + digit, text_bytes(70000, seed), {.method = pack::METHOD_COMPRESSED, .level = level});
        levels.add_file("RAND" + digit, random_bytes(WINDOW + 7, seed),
                        {.method = pack::METHOD_COMPRESSED, .level = level});
    }
    levels.add_file("EMPTY.TXT", {}, {.method = pack::METHOD_COMPRESSED});

    const Files old_a = {{"A.TXT", "old a"}};
    const std::vector<Case> cases = {
        {"stored and compressed", sample, {}, {}, 0},
        {"test run", sample, {"-t"}, {}, 0},
        {"target directory", sample, {"OUT\\"}, {}, 0},
        {"target directory ending in /", sample, {"OUT/"}, {}, 0},
        {"target directory that exists, test run", sample, {"-t", "OUT\\"}, {{"OUT", "<dir>"}}, 0},
        {"nested directories", nested.finish(), {}, {}, 0},
        {"nested directories below a target", nested.finish(), {"X\\Y\\"}, {}, 0},
        {"nested directories below a target with /", nested.finish(), {"X/Y/"}, {}, 0},
        {"compression levels", levels.finish(), {}, {}, 0},
        {"existing file skipped", two_files(), {}, old_a, 1},
        {"existing file skipped, not counted", two_files(), {"-n"}, old_a, 0},
        {"existing file replaced", two_files(), {"-o"}, old_a, 0},
        {"existing file, upper-case switch", two_files(), {"-O"}, old_a, 0},
        {"only -*", two_files(), {"-*"}, old_a, 1},
        {"bad parameter", two_files("never shown\n"), {"-x"}, {}, 2},
        {"second target directory", two_files(), {"A\\", "B\\"}, {}, 2},
        {"built-in command line", two_files("))-o OUT\\}Welcome!\n"), {}, {{"OUT\\A.TXT", "old a"}}, 0},
        {"built-in command line, skips not counted", two_files("))-n\nhello\n"), {}, old_a, 0},
        {"built-in command line set aside by -*", two_files("))-o}Welcome!\n"), {"-*"}, old_a, 1},
        {"comment with carriage returns", two_files("two\r\nlines\n"), {}, {}, 0},
        {"directory where a file goes", two_files(), {}, {{"B.TXT", "<dir>"}}, 2},
        {"file where a directory goes", sample, {}, {{"D", "in the way"}}, 2},
        {"skipped and failed together", two_files(), {}, {{"A.TXT", "old"}, {"B.TXT", "<dir>"}}, 2},
    };
    expect_same_as_posix(cases);
}

TEST(WineEndToEnd, DamageAndUnsafeNamesLikeThePosixStub) {
    SKIP_WITHOUT_WINE();
    pack::ArchiveWriter stored;
    stored.add_file("FIRST.TXT", bytes_of("first"));
    stored.add_file("BIG.BIN", bytes_of(std::string(60000, 'b')));
    stored.add_file("LAST.TXT", bytes_of("last"));
    const Bytes good = stored.finish();
    const std::size_t big_name = offset_of(good, "BIG.BIN");
    const std::size_t big_data = offset_of(good, std::string(60000, 'b'));

    pack::ArchiveWriter packed;
    packed.add_file("TEXT.TXT", text_bytes(80000, 3), {.method = pack::METHOD_COMPRESSED});
    packed.add_file("AFTER.TXT", bytes_of("after"));
    const Bytes compressed = packed.finish();

    std::vector<Case> cases = {
        {"stored data error", flipped(good, big_data + 40000), {}, {}, 2},
        {"stored data error, test run", flipped(good, big_data + 40000), {"-t"}, {}, 2},
        {"compressed data error", flipped(compressed, compressed.size() / 2), {}, {}, 2},
        {"header CRC", flipped(good, big_name + 1), {}, {}, 2},
        {"main header", flipped(good, 10), {}, {}, 2},
        {"nothing behind the stub", {}, {}, {}, 2},
        {"cut inside stored data", cut(good, big_data + 30000), {}, {}, 2},
        {"cut inside compressed data", cut(compressed, compressed.size() / 2), {}, {}, 2},
        {"cut before the end header", cut(good, good.size() - 3), {}, {}, 2},
        {"parent directory", with_raw_name("..\\X.TXT"), {}, {}, 2},
        {"parent directory deeper", with_raw_name("A\\..\\..\\X.TXT"), {}, {}, 2},
        {"parent directory with /", with_raw_name("A/../../X.TXT"), {}, {}, 2},
        {"absolute", with_raw_name("\\X.TXT"), {}, {}, 2},
        {"absolute with /", with_raw_name("/X.TXT"), {}, {}, 2},
        {"drive", with_raw_name("C:X.TXT"), {}, {}, 2},
        {"drive and root", with_raw_name("C:\\X.TXT"), {}, {}, 2},
        {"stream", with_raw_name("X.TXT:hidden"), {}, {}, 2},
        {"unsafe name, test run", with_raw_name("..\\X.TXT"), {"-t"}, {}, 0},
    };
    // The damaged and cut archives of the POSIX header tests, with the same reports; a PE
    // stub looks as far behind its image as an ELF one, so none is left out.
    for (const DamagedArchive& d : damaged_archives())
        cases.push_back({d.name, d.behind_stub, d.args, {}, d.output.ends_with(" file(s)\n") ? 0 : 2});
    expect_same_as_posix(cases);
}

// Every rare form of the block format.
TEST(WineEndToEnd, RareBlockFormsLikeThePosixStub) {
    SKIP_WITHOUT_WINE();
    pack::ArchiveWriter writer;
    std::vector<Entry> entries;
    add_rare_forms(writer, entries);
    std::vector<WineResult> results = expect_same_as_posix({{"rare forms", writer.finish(), {}, {}, 0}});
    if (results.empty()) return;
    Files expected;
    for (const Entry& e : entries) expected[e.name] = std::string(e.data.begin(), e.data.end());
    EXPECT_EQ(results[0].files, expected);
}

// Where Windows differs: a device name would send the entry's bytes to a device and report
// " OK" for a file that does not exist, and a trailing dot or blank would be dropped, so that
// the file lands under another name. The Windows stub refuses such names like the other
// unsafe ones; the POSIX stub, whose host gives them no meaning, extracts them.
TEST(WineEndToEnd, ReservedNamesAreRefusedOnWindowsOnly) {
    SKIP_WITHOUT_WINE();
    struct Reserved {
        std::string name;
        bool directory = false;
    };
    const Reserved names[] = {
        {"CON"},
        {"con.txt"},
        {"NUL"},
        {"nul.tar.gz"},
        {"PRN"},
        {"AUX.DAT"},
        {"COM1"},
        {"com9.log"},
        {"LPT1"},
        {"Lpt9.TXT"},
        {"DIR\\CON.TXT"},
        {"NUL\\X.TXT"},
        {"NUL .TXT"},
        {"X."},
        {"X "},
        {"DIR.\\X.TXT"},
        {"DIR \\X.TXT"},
        {"CON", true},
        {"AUX\\SUB", true},
    };
    WineSession wine;
    const Bytes stub = windows_stub_bytes();
    for (const Reserved& r : names) wine.add(pack::make_sfx(stub, with_raw_name(r.name, r.directory)), {});
    // A test run writes nothing and so refuses nothing; names that look like devices but are
    // none are extracted.
    wine.add(pack::make_sfx(stub, with_raw_name("CON")), {"-t"});
    pack::ArchiveWriter near;
    for (const char* name : {"CONSOLE.TXT", "COM10", "LPT0.TXT", "NULL", "X.Y", ".PROFILE", "A.B.C"})
        near.add_file(name, bytes_of(name));
    const Bytes near_archive = near.finish();
    wine.add(pack::make_sfx(stub, near_archive), {});
    wine.run();
    if (HasFatalFailure()) return;

    for (std::size_t i = 0; i < std::size(names); ++i) {
        const Reserved& r = names[i];
        SCOPED_TRACE(r.name);
        const WineResult& got = wine.result(i);
        EXPECT_EQ(got.status, 2) << got.output;
        EXPECT_EQ(got.output, as_dos_output(banner() + "Processing archive: \n" + skip_line("Unsafe path. ", r.name) +
                                                entry_line("SAFE.TXT", 1) + summary(1) + FOUND_ERRORS,
                                            wine.program_path(i)));
        EXPECT_EQ(got.files, (Files{{"SAFE.TXT", "safe"}}));

        SfxCase posix(with_raw_name(r.name, r.directory));
        RunResult kept = posix.run();
        EXPECT_EQ(kept.status, 0) << kept.output;
        EXPECT_EQ(posix.files().count("SAFE.TXT"), 1u);
        EXPECT_GT(posix.files().size(), 1u) << "the POSIX stub extracts the name as it is";
    }
    const std::size_t test_run = std::size(names);
    SfxCase posix_test(with_raw_name("CON"));
    RunResult expected_test = posix_test.run({"-t"});
    EXPECT_EQ(wine.result(test_run).status, 0);
    EXPECT_EQ(wine.result(test_run).output, as_dos_output(expected_test.output, wine.program_path(test_run)));
    EXPECT_EQ(wine.result(test_run).files, Files{});

    SfxCase posix_near(near_archive);
    RunResult expected_near = posix_near.run();
    EXPECT_EQ(wine.result(test_run + 1).status, 0) << wine.result(test_run + 1).output;
    EXPECT_EQ(wine.result(test_run + 1).output, as_dos_output(expected_near.output, wine.program_path(test_run + 1)));
    EXPECT_EQ(wine.result(test_run + 1).files, posix_near.files());
}

std::uint32_t get32(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes.at(at) | bytes.at(at + 1) << 8 | bytes.at(at + 2) << 16 |
                                      static_cast<std::uint32_t>(bytes.at(at + 3)) << 24);
}

void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

// The end of the stub's PE image by its section table: the end of the furthest section's raw
// data (the linker writes no symbol table into a stripped program).
std::size_t pe_sections_end(const Bytes& program) {
    const std::size_t coff = get32(program, 0x3C) + 4;
    const std::size_t count = program.at(coff + 2) | program.at(coff + 3) << 8;
    const std::size_t optional_size = program.at(coff + 16) | program.at(coff + 17) << 8;
    std::size_t end = get32(program, coff + 20 + 60);  // SizeOfHeaders
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t section = coff + 20 + optional_size + 40 * i;
        end = std::max<std::size_t>(end, get32(program, section + 20) + std::size_t{get32(program, section + 16)});
    }
    return end;
}

std::string found_text(const std::string& program) {
    return as_dos_output(
        banner() + "Processing archive: \nfound\n" + entry_line("A.TXT", 1) + entry_line("B.TXT", 1) + summary(2),
        program);
}

// The archive is looked for from the end of the PE image on, for 9000 bytes, a byte at a time.
TEST(WineEndToEnd, ArchiveIsFoundWithin9000BytesOfTheImageEnd) {
    SKIP_WITHOUT_WINE();
    const Bytes stub = windows_stub_bytes();
    const std::size_t image = pe_sections_end(stub);
    ASSERT_EQ(image, stub.size()) << "the stub file is its PE image, nothing more";
    ASSERT_EQ(get32(stub, get32(stub, 0x3C)), 0x00004550u) << "PE signature";
    const Bytes archive = two_files("found\n");
    struct Placement {
        std::size_t gap;  // bytes between the image and the archive
        bool found;
    };
    const Placement placements[] = {{0, true}, {1, true}, {4000, true}, {8999, true}, {9000, false}, {9001, false}};
    WineSession wine;
    for (const Placement& p : placements) {
        Bytes behind(p.gap, 0x60);  // header id bytes, but never a whole header
        behind.insert(behind.end(), archive.begin(), archive.end());
        wine.add(pack::make_sfx(stub, behind), {});
    }
    wine.run();
    if (HasFatalFailure()) return;
    for (std::size_t i = 0; i < std::size(placements); ++i) {
        const Placement& p = placements[i];
        const WineResult& got = wine.result(i);
        EXPECT_EQ(got.status, p.found ? 0 : 2) << p.gap;
        EXPECT_EQ(got.output,
                  p.found ? found_text(wine.program_path(i))
                          : as_dos_output(banner() + "Processing archive: \n" + fatal_text("Bad archive header"),
                                          wine.program_path(i)))
            << p.gap;
        EXPECT_EQ(got.files, p.found ? (Files{{"A.TXT", "new a"}, {"B.TXT", "new b"}}) : Files{}) << p.gap;
    }
}

// vezpack with the Windows stub and a .exe name: the stub copied unchanged, the archive right
// behind the PE image, where the stub looks first. Signing the file afterwards appends a
// certificate table and points data directory entry 4 (file offset and size) at it: the
// stub never reads there, and extracts as before.
TEST(WineEndToEnd, PackedAndSignedFilesExtract) {
    SKIP_WITHOUT_WINE();
    TempDir dir;
    fs::create_directories(dir / "in" / "DOCS");
    pack::write_file((dir / "in" / "DOCS" / "README.TXT").string(), bytes_of("read me\r\n"));
    pack::write_file((dir / "in" / "DATA.BIN").string(), random_bytes(40000, 9));
    pack::write_file((dir / "in" / "TEXT.TXT").string(), text_bytes(50000, 10));
    const fs::path program = dir / "Setup.exe";
    RunResult pack_run = run_program(VEZPACK_PATH,
                                     {"sfx", "--stub", windows_stub_path(), "-z", "Packed for Windows.\n", "-C",
                                      (dir / "in").string(), program.string(), "."},
                                     dir.path());
    ASSERT_EQ(pack_run.status, 0) << pack_run.output << pack_run.errors;
    Files made = tree_of(dir.path());
    EXPECT_EQ(made.count("Setup.exe"), 1u) << "the name is kept as given";
    EXPECT_EQ(made.size(), 6u) << "nothing else is left beside it";

    const Bytes stub = windows_stub_bytes();
    const Bytes packed = pack::read_file(program.string());
    ASSERT_GT(packed.size(), stub.size());
    EXPECT_TRUE(std::equal(stub.begin(), stub.end(), packed.begin())) << "the stub is copied unchanged";
    EXPECT_EQ(packed[stub.size()], 0x60) << "the archive starts right behind the image";
    EXPECT_EQ(packed[stub.size() + 1], 0xEA);

    // PE32+: the data directories start 112 bytes into the optional header, 8 bytes each.
    const std::size_t optional = get32(packed, 0x3C) + 24;
    ASSERT_EQ(packed.at(optional) | packed.at(optional + 1) << 8, 0x20B) << "a PE32+ optional header";
    const std::size_t security = optional + 112 + 4 * 8;
    Bytes signed_file = packed;
    while (signed_file.size() % 8 != 0) signed_file.push_back(0);  // the table is 8-byte aligned
    const std::size_t table = signed_file.size();
    Bytes certificate = {0, 0, 0, 0, 0x00, 0x02, 0x02, 0x00};  // length, revision 2.0, PKCS#7 signed data
    Bytes body = random_bytes(1500, 77);
    certificate.insert(certificate.end(), body.begin(), body.end());
    // Header bytes of the archive format inside the certificate must not matter either.
    certificate.insert(certificate.end(), packed.begin() + static_cast<std::ptrdiff_t>(stub.size()), packed.end());
    while (certificate.size() % 8 != 0) certificate.push_back(0);
    put32(certificate, 0, static_cast<std::uint32_t>(certificate.size()));
    signed_file.insert(signed_file.end(), certificate.begin(), certificate.end());
    put32(signed_file, security, static_cast<std::uint32_t>(table));
    put32(signed_file, security + 4, static_cast<std::uint32_t>(certificate.size()));

    WineSession wine;
    wine.add(packed, {});
    wine.add(signed_file, {});
    wine.add(signed_file, {"-t"});
    wine.run();
    if (HasFatalFailure()) return;
    const std::string body_text = "Packed for Windows.\n" + entry_line("DATA.BIN", 2) + entry_line("DOCS", 0) +
                                  entry_line("DOCS\\README.TXT", 1) + entry_line("TEXT.TXT", 1) + summary(4);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "as packed" : "signed");
        EXPECT_EQ(wine.result(i).status, 0);
        EXPECT_EQ(wine.result(i).output,
                  as_dos_output(banner() + "Processing archive: \n" + body_text, wine.program_path(i)));
        EXPECT_EQ(wine.result(i).files, tree_of(dir / "in"));
    }
    EXPECT_EQ(wine.result(2).status, 0) << wine.result(2).output;
    EXPECT_EQ(wine.result(2).files, Files{});
}

// The DOS packed local time of a file's modification time, as the stub left it.
std::uint32_t packed_modification_time(const fs::path& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return 0;
    return pack::dos_timestamp(info.st_mtime);
}

// A file holding "old", modified at posix_time exactly.
void put_dated(const fs::path& path, std::int64_t posix_time) {
    pack::write_file(path.string(), bytes_of("old"));
    struct timespec times[2] = {{static_cast<time_t>(posix_time), 0}, {static_cast<time_t>(posix_time), 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + path.string());
}

bool writable(const fs::path& path) {
    return (fs::status(path).permissions() &
            (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write)) != fs::perms::none;
}

// Sets TZ for this process and the programs it starts, and puts the old value back.
class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ"); old != nullptr) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone() {
        if (old_.empty())
            unsetenv("TZ");
        else
            setenv("TZ", old_.c_str(), 1);
        tzset();
    }

private:
    std::string old_;
};

// Each file takes its entry's local date and time through its handle, as the POSIX stub
// gives it (both read the time zone from TZ; Berlin has summer time, so the local time of a
// summer and of a winter date are set by different offsets), and then its entry's attribute
// bits: read-only shows as no write bits on the host, as on POSIX, and attrib reports it, the
// hidden and the system bit as set; the archive bit it reports for every file (wine's mapping
// onto the host file keeps no cleared archive bit). A file skipped because it exists keeps
// its own date and bits.
TEST(WineEndToEnd, DatesAndAttributeBitsLikeThePosixStub) {
    SKIP_WITHOUT_WINE();
    struct Dated {
        std::string name;
        std::uint32_t timestamp;
        std::uint16_t access_mode;
        std::uint8_t method = pack::METHOD_STORED;
    };
    const std::uint32_t sample = 0x20C8BAC2;  // 8 June 1996, 23:22:04
    const Dated entries[] = {
        {"EVEN.TXT", pack::dos_timestamp(1000000000), 0x20},
        {"ODD.TXT", pack::dos_timestamp(1000000001), 0x21},
        {"SAMPLE.TXT", sample, 0x00},
        {"SYSTEM.TXT", sample, 0x06},
        {"ALL.TXT", sample, 0x27},
        {"MASKED.TXT", sample + 2, 0xFF},  // the directory, volume and upper bits are not set
        {"WINTER.TXT", 0x3A2E6000, 0x20},  // 14 January 2009, 12:00:00
        {"EPOCH.TXT", pack::DOS_EPOCH + (2u << 16), 0x20},
        {"LATE.TXT", 0xFF9FBF7D, 0x21},  // 31 December 2107, 23:59:58
        {"PACKED.TXT", sample + (1u << 16), 0x01, pack::METHOD_COMPRESSED},
        {"DIR\\IN.TXT", sample + (2u << 16), 0x20},
    };
    pack::ArchiveWriter writer;
    writer.add_directory("DIR", {.timestamp = sample, .access_mode = 0x10});
    for (const Dated& e : entries)
        writer.add_file(e.name, text_bytes(3000, e.timestamp),
                        {.method = e.method, .timestamp = e.timestamp, .access_mode = e.access_mode});
    const Bytes archive = writer.finish();
    const std::int64_t old_time = 1262347200;  // 1 January 2010, 12:00 UTC

    for (const char* zone : {"UTC", "Europe/Berlin"}) {
        SCOPED_TRACE(zone);
        TimeZone tz(zone);
        struct Run {
            Args args;
            bool existing;  // EVEN.TXT is there before the run, dated old_time
        };
        const Run runs[] = {{{}, false}, {{"-o"}, true}, {{}, true}};
        WineSession wine;
        wine.record_attributes();
        for (const Run& r : runs) {
            std::size_t run = wine.add(pack::make_sfx(windows_stub_bytes(), archive), r.args);
            if (!r.existing) continue;
            put_dated(wine.working_directory(run) / "EVEN.TXT", old_time);
        }
        wine.run();
        if (HasFatalFailure()) return;

        for (std::size_t i = 0; i < std::size(runs); ++i) {
            const Run& r = runs[i];
            SCOPED_TRACE(testing::PrintToString(r.args) + (r.existing ? " over an existing EVEN.TXT" : ""));
            SfxCase posix(archive);
            if (r.existing) put_dated(posix / "EVEN.TXT", old_time);
            RunResult expected = posix.run(r.args);
            const WineResult& got = wine.result(i);
            EXPECT_EQ(got.status, expected.status);
            EXPECT_EQ(got.output, as_dos_output(expected.output, wine.program_path(i)));
            EXPECT_EQ(got.files, posix.files());
            for (const Dated& e : entries) {
                std::string name = e.name == "DIR\\IN.TXT" ? "DIR/IN.TXT" : e.name;
                SCOPED_TRACE(name);
                const fs::path file = wine.working_directory(i) / name;
                bool kept = r.existing && r.args.empty() && name == "EVEN.TXT";
                EXPECT_EQ(packed_modification_time(file), kept ? pack::dos_timestamp(old_time) : e.timestamp);
                EXPECT_EQ(packed_modification_time(file), packed_modification_time(posix / name));
                EXPECT_EQ(writable(file), writable(posix / name));
                EXPECT_EQ(writable(file), (e.access_mode & 0x01) == 0 || kept);
                // Under wine every file shows the archive bit: what is left to see is H, R, S.
                std::string letters = "A";
                if (!kept && (e.access_mode & 0x02) != 0) letters += 'H';
                if (!kept && (e.access_mode & 0x01) != 0) letters += 'R';
                if (!kept && (e.access_mode & 0x04) != 0) letters += 'S';
                EXPECT_EQ(got.attributes.count(name) ? got.attributes.at(name) : "(none)", letters);
            }
        }
    }
}

}  // namespace
}  // namespace vez::test
