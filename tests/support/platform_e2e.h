// What the platform end-to-end tests (DOS under DOSBox, Windows under wine) share: the cases
// they run, the archives behind them, and the comparison of each session's runs with the
// POSIX stub's. A session type (DosSession, WineSession) has add, working_directory,
// program_path, run and result; its results have status, output and files.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "archive_edits.h"
#include "archive_writer.h"
#include "compressed_samples.h"
#include "crc32.h"
#include "damaged_archives.h"
#include "sfx_run.h"
#include "sweep_support.h"

// Skips the test when missing (an expression giving why its emulator or stub cannot be used
// here) is not empty.
#define SKIP_IF_MISSING(missing)                                            \
    do {                                                                    \
        if (std::string why = (missing); !why.empty()) GTEST_SKIP() << why; \
    } while (0)

namespace vez::test {

// Which stub a case list is for: the Windows one also takes "/" as a separator and refuses
// stream names.
enum class StubHost { Dos, Windows };

// One run: the archive behind the stub, the arguments, what the working directory holds
// first ("<dir>" for a directory), and the status both stubs must end with.
struct Case {
    std::string label;
    pack::Bytes archive;
    Args args;
    Files before;
    int status;
};

inline void populate(const std::filesystem::path& root, const Files& files) {
    for (const auto& [name, contents] : files) {
        if (contents == "<dir>") {
            std::filesystem::create_directories(root / name);
        } else {
            std::filesystem::create_directories((root / name).parent_path());
            pack::write_file((root / name).string(), bytes_of(contents));
        }
    }
}

// Runs every case in one session of the stub and on POSIX, and compares them; returns the
// session's runs (none when the session failed or was skipped).
template <class Session>
auto expect_same_as_posix(const pack::Bytes& stub, const std::vector<Case>& cases) {
    Session session;
    using Result = std::decay_t<decltype(session.result(0))>;
    for (const Case& c : cases) {
        std::size_t run = session.add(pack::make_sfx(stub, c.archive), c.args);
        populate(session.working_directory(run), c.before);
    }
    session.run();
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return std::vector<Result>{};
    std::vector<Result> results;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        SfxCase posix(c.archive);
        populate(posix.cwd(), c.before);
        RunResult expected = posix.run(c.args);
        const Result& got = session.result(i);
        EXPECT_EQ(expected.status, c.status);
        EXPECT_EQ(got.status, c.status) << got.output;
        EXPECT_EQ(got.output, as_dos_output(expected.output, session.program_path(i)));
        EXPECT_EQ(got.files, posix.files());
        results.push_back(got);
    }
    return results;
}

// The session's run i against the POSIX stub's run expected in posix: the same status, text
// and files.
template <class Session>
void expect_run_like_posix(const Session& session, std::size_t i, const RunResult& expected, const SfxCase& posix) {
    EXPECT_EQ(session.result(i).status, expected.status) << session.result(i).output;
    EXPECT_EQ(session.result(i).output, as_dos_output(expected.output, session.program_path(i)));
    EXPECT_EQ(session.result(i).files, posix.files());
}

// What the stub prints for body: the banner, its own path, then body; CR LF line ends.
inline std::string dos_text(const std::string& body, const std::string& program) {
    return as_dos_output(banner() + "Processing archive: \n" + body, program);
}

// What the stub prints for an archive of with_raw_name(name) whose name it refuses.
inline std::string unsafe_name_text(const std::string& name, const std::string& program) {
    return dos_text(skip_line("Unsafe path. ", name) + entry_line("SAFE.TXT", 1) + summary(1) + FOUND_ERRORS, program);
}

// An archive of one entry stored under name exactly as given, then SAFE.TXT.
inline pack::Bytes with_raw_name(const std::string& name, bool directory = false) {
    pack::Header h;
    h.name = name;
    h.file_type = directory ? pack::FILE_TYPE_DIRECTORY : pack::FILE_TYPE_BINARY;
    const pack::Bytes data = directory ? pack::Bytes{} : bytes_of("unsafe");
    h.compressed_size = h.uncompressed_size = static_cast<std::uint32_t>(data.size());
    h.file_crc = pack::crc32(data);
    pack::ArchiveWriter writer;
    writer.add_raw(h, data);
    writer.add_file("SAFE.TXT", bytes_of("safe"));
    return writer.finish();
}

// Well-formed archives with the switches and the files in the way that the POSIX stub's
// tests use.
inline std::vector<Case> extraction_cases(StubHost host) {
    ArchiveContents contents;
    const pack::Bytes sample = sample_archive(contents, 30000);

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

    const bool windows = host == StubHost::Windows;
    const Files old_a = {{"A.TXT", "old a"}};
    std::vector<Case> cases = {
        {"stored and compressed", sample, {}, {}, 0},
        {"test run", sample, {"-t"}, {}, 0},
        {"target directory", sample, {"OUT\\"}, {}, 0},
    };
    if (windows) cases.push_back({"target directory ending in /", sample, {"OUT/"}, {}, 0});
    cases.push_back({"target directory that exists, test run", sample, {"-t", "OUT\\"}, {{"OUT", "<dir>"}}, 0});
    cases.push_back({"nested directories", nested.finish(), {}, {}, 0});
    cases.push_back({"nested directories below a target", nested.finish(), {"X\\Y\\"}, {}, 0});
    if (windows) cases.push_back({"nested directories below a target with /", nested.finish(), {"X/Y/"}, {}, 0});
    const std::vector<Case> rest = {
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
    cases.insert(cases.end(), rest.begin(), rest.end());
    return cases;
}

// Damaged and cut archives, and names that would leave the working directory.
inline std::vector<Case> damage_and_unsafe_name_cases(StubHost host) {
    pack::ArchiveWriter stored;
    stored.add_file("FIRST.TXT", bytes_of("first"));
    stored.add_file("BIG.BIN", bytes_of(std::string(60000, 'b')));
    stored.add_file("LAST.TXT", bytes_of("last"));
    const pack::Bytes good = stored.finish();
    const std::size_t big_name = offset_of(good, "BIG.BIN");
    const std::size_t big_data = offset_of(good, std::string(60000, 'b'));

    pack::ArchiveWriter packed;
    packed.add_file("TEXT.TXT", text_bytes(80000, 3), {.method = pack::METHOD_COMPRESSED});
    packed.add_file("AFTER.TXT", bytes_of("after"));
    const pack::Bytes compressed = packed.finish();

    const bool windows = host == StubHost::Windows;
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
    };
    if (windows) cases.push_back({"parent directory with /", with_raw_name("A/../../X.TXT"), {}, {}, 2});
    cases.push_back({"absolute", with_raw_name("\\X.TXT"), {}, {}, 2});
    if (windows) cases.push_back({"absolute with /", with_raw_name("/X.TXT"), {}, {}, 2});
    cases.push_back({"drive", with_raw_name("C:X.TXT"), {}, {}, 2});
    cases.push_back({"drive and root", with_raw_name("C:\\X.TXT"), {}, {}, 2});
    if (windows) cases.push_back({"stream", with_raw_name("X.TXT:hidden"), {}, {}, 2});
    cases.push_back({"unsafe name, test run", with_raw_name("..\\X.TXT"), {"-t"}, {}, 0});
    return cases;
}

// A damaged archive of the POSIX header tests as a case, with the same report's status.
inline Case case_of(const DamagedArchive& d) {
    return {d.name, d.behind_stub, d.args, {}, d.output.ends_with(" file(s)\n") ? 0 : 2};
}

// Every rare form of the block format in one archive, run in the session and on POSIX;
// each entry must come out with its bytes.
template <class Session>
void expect_rare_forms_like_posix(const pack::Bytes& stub) {
    pack::ArchiveWriter writer;
    std::vector<Entry> entries;
    add_rare_forms(writer, entries);
    const pack::Bytes archive = writer.finish();
    auto results = expect_same_as_posix<Session>(stub, {{"rare forms", archive, {}, {}, 0}});
    if (results.empty()) return;
    Files expected;
    for (const Entry& e : entries) expected[e.name] = std::string(e.data.begin(), e.data.end());
    EXPECT_EQ(results[0].files, expected);
}

// The packer's input below dir/in: a directory, a text file in it, binary data and text.
inline void write_packer_input(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "in" / "DOCS");
    pack::write_file((dir / "in" / "DOCS" / "README.TXT").string(), bytes_of("read me\r\n"));
    pack::write_file((dir / "in" / "DATA.BIN").string(), random_bytes(40000, 9));
    pack::write_file((dir / "in" / "TEXT.TXT").string(), text_bytes(50000, 10));
}

// Packs dir/in into program with the packer and the stub at stub_path, behind comment.
inline RunResult run_packer(const std::string& packer, const std::filesystem::path& dir, const std::string& stub_path,
                            const std::string& comment, const std::filesystem::path& program) {
    return run_program(
        packer, {"sfx", "--stub", stub_path, "-z", comment, "-C", (dir / "in").string(), program.string(), "."}, dir);
}

// What the stub prints after the banner for the packer's input behind comment.
inline std::string packer_input_listing(const std::string& comment) {
    return comment + entry_line("DATA.BIN", 2) + entry_line("DOCS", 0) + entry_line("DOCS\\README.TXT", 1) +
           entry_line("TEXT.TXT", 1) + summary(4);
}

// The packed file is the stub, unchanged, with the archive right behind its image. (Callers
// wrap it in ASSERT_NO_FATAL_FAILURE: a file no larger than the stub ends the test.)
inline void expect_archive_right_behind_the_stub(const pack::Bytes& stub, const pack::Bytes& packed) {
    ASSERT_GT(packed.size(), stub.size());
    EXPECT_TRUE(std::equal(stub.begin(), stub.end(), packed.begin())) << "the stub is copied unchanged";
    EXPECT_EQ(packed[stub.size()], 0x60) << "the archive starts right behind the image";
    EXPECT_EQ(packed[stub.size() + 1], 0xEA);
}

// The DOS packed local time of a file's modification time, as the stub left it.
inline std::uint32_t packed_modification_time(const std::filesystem::path& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return 0;
    return pack::dos_timestamp(info.st_mtime);
}

inline bool writable(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    return (fs::status(path).permissions() &
            (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write)) != fs::perms::none;
}

// An entry whose date, time and attribute bits the stub must set.
struct Dated {
    std::string name;
    std::uint32_t timestamp;
    std::uint16_t access_mode;
    std::uint8_t method = pack::METHOD_STORED;
};
inline constexpr std::uint32_t DATED_SAMPLE = 0x20C8BAC2;  // 8 June 1996, 23:22:04
inline constexpr std::int64_t OLD_TIME = 1262347200;       // 1 January 2010, 12:00 UTC

// Each entry as a file of 3000 bytes of text, with its date and time, bits and method.
inline void add_dated(pack::ArchiveWriter& writer, std::span<const Dated> entries) {
    for (const Dated& e : entries)
        writer.add_file(e.name, text_bytes(3000, e.timestamp),
                        {.method = e.method, .timestamp = e.timestamp, .access_mode = e.access_mode});
}

// The entry's name as a path below the working directory ("/" between its parts).
inline std::string host_name(const Dated& e) {
    std::string name = e.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

// A run over an archive of dated entries: the arguments, and whether EVEN.TXT is there before
// the run, dated OLD_TIME.
struct DatedRun {
    Args args;
    bool existing;
};
inline const DatedRun DATED_RUNS[] = {{{}, false}, {{"-o"}, true}, {{}, true}};

// Whether the run leaves name as it was: EVEN.TXT, there before and skipped.
inline bool kept_as_it_was(const DatedRun& r, const std::string& name) {
    return r.existing && r.args.empty() && name == "EVEN.TXT";
}

// A file holding "old", modified at posix_time exactly.
inline void put_dated(const std::filesystem::path& path, std::int64_t posix_time) {
    pack::write_file(path.string(), bytes_of("old"));
    struct timespec times[2] = {{static_cast<time_t>(posix_time), 0}, {static_cast<time_t>(posix_time), 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + path.string());
}

// Runs the archive as each of DATED_RUNS in one session of the stub and on POSIX, compares
// them, and hands each to check(i, run, posix) to look further. False when the session failed
// or was skipped.
template <class Session, class Check>
bool expect_dated_runs_like_posix(Session& session, const pack::Bytes& stub, const pack::Bytes& archive, Check check) {
    for (const DatedRun& r : DATED_RUNS) {
        std::size_t run = session.add(pack::make_sfx(stub, archive), r.args);
        if (!r.existing) continue;
        put_dated(session.working_directory(run) / "EVEN.TXT", OLD_TIME);
    }
    session.run();
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return false;
    for (std::size_t i = 0; i < std::size(DATED_RUNS); ++i) {
        const DatedRun& r = DATED_RUNS[i];
        SCOPED_TRACE(testing::PrintToString(r.args) + (r.existing ? " over an existing EVEN.TXT" : ""));
        SfxCase posix(archive);
        if (r.existing) put_dated(posix / "EVEN.TXT", OLD_TIME);
        RunResult expected = posix.run(r.args);
        expect_run_like_posix(session, i, expected, posix);
        check(i, r, posix);
    }
    return true;
}

}  // namespace vez::test
