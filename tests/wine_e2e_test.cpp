// The Windows stub under wine: the same archives as the POSIX stub, with the same switches
// and the same files in the way, must end with the same status, print the same text (CR LF
// line ends, the own path as Windows names it) and leave the same files with the same bytes.
// Where Windows differs, the tests say so: names that Windows gives another meaning (devices,
// trailing dots and blanks) are refused as unsafe there and extracted on POSIX. Each test runs
// its cases in one wine session.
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
#include "damaged_archives.h"
#include "dosbox_run.h"
#include "link_cases.h"
#include "platform_e2e.h"
#include "sequence_archives.h"
#include "sfx_run.h"
#include "wine_run.h"

namespace vez::test {
namespace {

namespace fs = std::filesystem;
using pack::Bytes;

TEST(WineEndToEnd, ExtractsLikeThePosixStub) {
    SKIP_IF_MISSING(missing_for_wine());
    expect_same_as_posix<WineSession>(windows_stub_bytes(), extraction_cases(StubHost::Windows));
}

TEST(WineEndToEnd, DamageAndUnsafeNamesLikeThePosixStub) {
    SKIP_IF_MISSING(missing_for_wine());
    std::vector<Case> cases = damage_and_unsafe_name_cases(StubHost::Windows);
    // The damaged and cut archives of the POSIX header tests, with the same reports; a PE
    // stub looks as far behind its image as an ELF one, so none is left out.
    for (const DamagedArchive& d : damaged_archives()) cases.push_back(case_of(d));
    expect_same_as_posix<WineSession>(windows_stub_bytes(), cases);
}

// Numbered archives, intact and damaged: both native stubs hold them to their sequence.
TEST(WineEndToEnd, EntriesOutOfTheirSequenceLikeThePosixStub) {
    SKIP_IF_MISSING(missing_for_wine());
    std::vector<Case> cases;
    for (const SequenceArchive& c : sequence_archives())
        cases.push_back({c.name, c.archive, {}, {}, c.reader_error.empty() ? 0 : 2});
    expect_same_as_posix<WineSession>(windows_stub_bytes(), cases);
}

// Every rare form of the block format.
TEST(WineEndToEnd, RareBlockFormsLikeThePosixStub) {
    SKIP_IF_MISSING(missing_for_wine());
    expect_rare_forms_like_posix<WineSession>(windows_stub_bytes());
}

// Where Windows differs: a device name would send the entry's bytes to a device and report
// " OK" for a file that does not exist, and a trailing dot or blank would be dropped, so that
// the file lands under another name. The Windows stub refuses such names like the other
// unsafe ones; the POSIX stub, whose host gives them no meaning, extracts them.
TEST(WineEndToEnd, ReservedNamesAreRefusedOnWindowsOnly) {
    SKIP_IF_MISSING(missing_for_wine());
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
        EXPECT_EQ(got.output, unsafe_name_text(r.name, wine.program_path(i)));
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
    return dos_text("found\n" + entry_line("A.TXT", 1) + entry_line("B.TXT", 1) + summary(2), program);
}

// The archive is looked for from the end of the PE image on, for 9000 bytes, a byte at a time.
TEST(WineEndToEnd, ArchiveIsFoundWithin9000BytesOfTheImageEnd) {
    SKIP_IF_MISSING(missing_for_wine());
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
        EXPECT_EQ(got.output, p.found ? found_text(wine.program_path(i))
                                      : dos_text(fatal_text("Bad archive header"), wine.program_path(i)))
            << p.gap;
        EXPECT_EQ(got.files, p.found ? (Files{{"A.TXT", "new a"}, {"B.TXT", "new b"}}) : Files{}) << p.gap;
    }
}

// vezpack with the Windows stub and a .exe name: the stub copied unchanged, the archive right
// behind the PE image, where the stub looks first. Signing the file afterwards appends a
// certificate table and points data directory entry 4 (file offset and size) at it: the
// stub never reads there, and extracts as before.
TEST(WineEndToEnd, PackedAndSignedFilesExtract) {
    SKIP_IF_MISSING(missing_for_wine());
    TempDir dir;
    write_packer_input(dir.path());
    const fs::path program = dir / "Setup.exe";
    RunResult pack_run = run_packer(VEZPACK_PATH, dir.path(), windows_stub_path(), "Packed for Windows.\n", program);
    ASSERT_EQ(pack_run.status, 0) << pack_run.output << pack_run.errors;
    Files made = tree_of(dir.path());
    EXPECT_EQ(made.count("Setup.exe"), 1u) << "the name is kept as given";
    EXPECT_EQ(made.size(), 6u) << "nothing else is left beside it";

    const Bytes stub = windows_stub_bytes();
    const Bytes packed = pack::read_file(program.string());
    ASSERT_NO_FATAL_FAILURE(expect_archive_right_behind_the_stub(stub, packed));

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
    const std::string body_text = packer_input_listing("Packed for Windows.\n");
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "as packed" : "signed");
        EXPECT_EQ(wine.result(i).status, 0);
        EXPECT_EQ(wine.result(i).output, dos_text(body_text, wine.program_path(i)));
        EXPECT_EQ(wine.result(i).files, tree_of(dir / "in"));
    }
    EXPECT_EQ(wine.result(2).status, 0) << wine.result(2).output;
    EXPECT_EQ(wine.result(2).files, Files{});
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
// Links planted in the target: wine reports a link to a directory as a reparse point, as
// Windows does, and the Windows stub passes through none below the target. Wine gives a
// dangling link no attributes and can neither delete nor replace it, so there an entry of its
// name cannot be created (Windows reports the link itself, which then counts as an existing
// file, as on POSIX); in every case nothing outside the target is written.
TEST(WineEndToEnd, NoEntryLeavesTheTargetThroughALink) {
    SKIP_IF_MISSING(missing_for_wine());
    const std::vector<LinkCase> cases = link_cases();
    WineSession wine;
    const Bytes stub = windows_stub_bytes();
    for (const LinkCase& c : cases) {
        std::size_t run = wine.add(pack::make_sfx(stub, link_case_archive(c)),
                                   c.overwrite ? std::vector<std::string>{"-o"} : std::vector<std::string>{});
        plant_link(wine.working_directory(run), c);
    }
    wine.run();
    if (HasFatalFailure()) return;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        LinkCase c = cases[i];
        SCOPED_TRACE(c.name);
        if (std::string(c.name).starts_with("dangling")) {
            c.status = 2;
            c.line = skip_line("Can't open file. ", "F.TXT");
            c.entry_is_file = false;
        }
        const WineResult& got = wine.result(i);
        EXPECT_EQ(got.status, c.status) << got.output;
        const int extracted = c.status == 0 ? 1 : 0;
        EXPECT_EQ(got.output,
                  dos_text(c.line + summary(extracted) + (c.status == 2 ? FOUND_ERRORS : ""), wine.program_path(i)));
        expect_nothing_left_the_target(wine.working_directory(i), c, c.entry_is_file);
    }
}

TEST(WineEndToEnd, DatesAndAttributeBitsLikeThePosixStub) {
    SKIP_IF_MISSING(missing_for_wine());
    const std::uint32_t sample = DATED_SAMPLE;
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
    add_dated(writer, entries);
    const Bytes archive = writer.finish();

    for (const char* zone : {"UTC", "Europe/Berlin"}) {
        SCOPED_TRACE(zone);
        TimeZone tz(zone);
        WineSession wine;
        wine.record_attributes();
        bool ran = expect_dated_runs_like_posix(
            wine, windows_stub_bytes(), archive, [&](std::size_t i, const DatedRun& r, const SfxCase& posix) {
                const WineResult& got = wine.result(i);
                for (const Dated& e : entries) {
                    std::string name = host_name(e);
                    SCOPED_TRACE(name);
                    const fs::path file = wine.working_directory(i) / name;
                    bool kept = kept_as_it_was(r, name);
                    EXPECT_EQ(packed_modification_time(file), kept ? pack::dos_timestamp(OLD_TIME) : e.timestamp);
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
            });
        if (!ran) return;
    }
}

}  // namespace
}  // namespace vez::test
