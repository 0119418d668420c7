// A real self-extracting file with stored entries, run as a process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "archive_writer.h"
#include "sfx_run.h"

namespace vez::test {
namespace {

#if VEZ_STATIC_STUB
// The stub every end-to-end test runs is the static one: an ELF64 program whose program
// headers name no interpreter (PT_INTERP) and no dynamic section (PT_DYNAMIC).
TEST(StubProgram, IsStaticWithNoInterpreter) {
    const pack::Bytes stub = stub_bytes();
    auto get = [&](std::size_t at, int width) {
        std::uint64_t value = 0;
        for (int i = width - 1; i >= 0; --i) value = value << 8 | stub.at(at + static_cast<std::size_t>(i));
        return value;
    };
    ASSERT_GE(stub.size(), 64u);
    ASSERT_EQ(std::string(stub.begin(), stub.begin() + 4),
              "\x7F"
              "ELF");
    ASSERT_EQ(stub[4], 2);  // 64-bit
    const std::uint64_t table = get(0x20, 8);
    const std::uint64_t entry_size = get(0x36, 2);
    const std::uint64_t count = get(0x38, 2);
    constexpr std::uint32_t PT_LOAD = 1, PT_DYNAMIC = 2, PT_INTERP = 3;
    int loads = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t type = get(table + i * entry_size, 4);
        EXPECT_NE(type, PT_INTERP) << "program header " << i;
        EXPECT_NE(type, PT_DYNAMIC) << "program header " << i;
        loads += type == PT_LOAD;
    }
    EXPECT_GT(loads, 0);
    EXPECT_LT(stub.size(), std::size_t{VEZ_STATIC_STUB_LIMIT});
}
#endif

TEST(StoredEndToEnd, ExtractsFilesAndDirectoriesWithCommentAndSummary) {
    TempDir dir;
    pack::ArchiveWriter writer("Hello from the archive.\n");
    writer.add_directory("DOCS");
    writer.add_file("DOCS\\README.TXT", bytes_of("read me\n"));
    writer.add_file("A.TXT", bytes_of(std::string(26625, 'a')));
    auto sfx = dir / "sfx";
    write_sfx(sfx, writer.finish());
    std::filesystem::create_directory(dir / "out");

    RunResult run = run_program(sfx, {}, dir / "out");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, banner() + processing_line(sfx) +
                              "Hello from the archive.\n"
                              "Extracting DOCS          OK\n"
                              "Extracting DOCS\\README.TXT . OK\n"
                              "Extracting A.TXT        .. OK\n"
                              "\n"
                              "Extracted 3 file(s)\n");
    EXPECT_EQ(read_text(dir / "out" / "DOCS" / "README.TXT"), "read me\n");
    EXPECT_EQ(read_text(dir / "out" / "A.TXT"), std::string(26625, 'a'));
}

namespace fs = std::filesystem;

TEST(StoredEndToEnd, OneDotPerStartedWindowAndNamesFilledTo12Characters) {
    struct Case {
        std::string name;
        std::size_t size;
        int dots;
    };
    const Case cases[] = {
        {"EMPTY", 0, 0},           {"ONE.BIN", 1, 1},          {"W.BIN", 26624, 1},     {"W1.BIN", 26625, 2},
        {"ELEVEN.CHAR", 53248, 2}, {"TWELVE.CHARS", 53249, 3}, {"THIRTEEN.CHAR", 5, 1},
    };
    pack::ArchiveWriter writer;
    std::string lines;
    Files files;
    for (const Case& c : cases) {
        std::string data(c.size, static_cast<char>('a' + c.size % 26));
        writer.add_file(c.name, bytes_of(data));
        lines += entry_line(c.name, c.dots);
        files[c.name] = data;
    }
    SfxCase sfx(writer.finish());
    RunResult run = sfx.run();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, sfx.head() + lines + summary(7));
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(sfx.files(), files);
    EXPECT_EQ(entry_line("ELEVEN.CHAR", 2), "Extracting ELEVEN.CHAR  .. OK\n");
    EXPECT_EQ(entry_line("THIRTEEN.CHAR", 1), "Extracting THIRTEEN.CHAR . OK\n");
}

// A data byte changed after the header was written: the CRC comparison alone judges it.
TEST(StoredEndToEnd, CorruptedDataIsReportedAndTheFileKept) {
    pack::ArchiveWriter writer;
    writer.add_file("BAD.TXT", bytes_of(std::string(30000, 'x')));
    pack::Header empty_with_crc;  // an empty entry whose CRC is not that of no bytes
    empty_with_crc.name = "NONE.TXT";
    empty_with_crc.file_crc = 1;
    writer.add_raw(empty_with_crc, {});
    writer.add_file("GOOD.TXT", bytes_of("good"));
    pack::Bytes archive = writer.finish();
    const std::string data(30000, 'x');
    auto at = std::search(archive.begin(), archive.end(), data.begin(), data.end());
    ASSERT_NE(at, archive.end());
    at[29000] = 'y';

    for (bool test_only : {false, true}) {
        SfxCase sfx(archive);
        RunResult run = sfx.run(test_only ? std::vector<std::string>{"-t"} : std::vector<std::string>{});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.output, sfx.head() + entry_line("BAD.TXT", 2, false) + entry_line("NONE.TXT", 0, false) +
                                  entry_line("GOOD.TXT", 1) + summary(3) + FOUND_ERRORS);
        std::string damaged(30000, 'x');
        damaged[29000] = 'y';
        Files expected = {{"BAD.TXT", damaged}, {"NONE.TXT", ""}, {"GOOD.TXT", "good"}};
        EXPECT_EQ(sfx.files(), test_only ? Files{} : expected);
    }
}

// Stored data that ends early: the run ends at once and the partial file is removed.
TEST(StoredEndToEnd, TruncatedDataIsFatalAndThePartialFileDeleted) {
    pack::ArchiveWriter writer;
    writer.add_file("FIRST.TXT", bytes_of("first"));
    writer.add_file("BIG.BIN", bytes_of(std::string(60000, 'b')));
    pack::Bytes archive = writer.finish();
    struct Case {
        std::size_t cut;  // bytes of BIG.BIN's data left
        int dots;
    };
    for (Case c : {Case{0, 0}, Case{26623, 0}, Case{26624, 1}, Case{40000, 1}, Case{59999, 2}}) {
        pack::Bytes cut = archive;
        cut.resize(archive.size() - 4 - 60000 + c.cut);
        for (bool test_only : {false, true}) {
            SfxCase sfx(cut);
            RunResult run = sfx.run(test_only ? std::vector<std::string>{"-t"} : std::vector<std::string>{});
            EXPECT_EQ(run.status, 2) << c.cut;
            EXPECT_EQ(run.output, sfx.head() + entry_line("FIRST.TXT", 1) + "Extracting BIG.BIN      " +
                                      std::string(static_cast<std::size_t>(c.dots), '.') +
                                      fatal_text("Can't read file!  Damaged file?"))
                << c.cut;
            EXPECT_EQ(sfx.files(), (test_only ? Files{} : Files{{"FIRST.TXT", "first"}})) << c.cut;
        }
    }
}

// Output that cannot be written in full: the run ends at once and the partial file is removed.
TEST(StoredEndToEnd, FailedWriteIsFatalAndThePartialFileDeleted) {
    pack::ArchiveWriter writer;
    writer.add_file("FIRST.TXT", bytes_of("first"));
    writer.add_file("BIG.BIN", bytes_of(std::string(60000, 'b')));
    writer.add_file("LAST.TXT", bytes_of("last"));
    SfxCase sfx(writer.finish());
    for (auto [limit, dots] : {std::pair{10000L, 0}, std::pair{30000L, 1}, std::pair{53248L, 2}}) {
        RunResult run = run_program(sfx.program(), {"-o"}, sfx.cwd(), -1, limit);
        EXPECT_EQ(run.status, 2) << limit;
        EXPECT_EQ(run.output, sfx.head() + entry_line("FIRST.TXT", 1) + "Extracting BIG.BIN      " +
                                  std::string(static_cast<std::size_t>(dots), '.') +
                                  fatal_text("Can't write file!  Disk full?"))
            << limit;
        EXPECT_EQ(sfx.files(), (Files{{"FIRST.TXT", "first"}})) << limit;
    }
}

// A write refused in any window of a large entry, stored or compressed, ends the run in the same
// way: the marks made before the refused write, then the report; nothing of the entry is left.
TEST(StoredEndToEnd, AWriteRefusedInAnyWindowEndsTheRunThere) {
    std::string text;
    for (int i = 0; text.size() < 300000; ++i) text += "line " + std::to_string(i * 7919 % 100003) + " of the text\n";
    text.resize(300000);  // 11 full windows and a part
    struct Case {
        std::uint8_t method;
        long limit;
        int dots;  // a compressed entry's mark comes before each full window's write, a stored one's after each
    };
    for (const Case& c : {Case{pack::METHOD_COMPRESSED, 40000, 2}, Case{pack::METHOD_COMPRESSED, 100000, 4},
                          Case{pack::METHOD_COMPRESSED, 250000, 10}, Case{pack::METHOD_COMPRESSED, 295000, 11},
                          Case{pack::METHOD_STORED, 100000, 3}, Case{pack::METHOD_STORED, 250000, 9},
                          Case{pack::METHOD_STORED, 295000, 11}}) {
        pack::ArchiveWriter writer;
        writer.add_file("FIRST.TXT", bytes_of("first"));
        writer.add_file("BIG.BIN", bytes_of(text), pack::EntryOptions{.method = c.method});
        writer.add_file("LAST.TXT", bytes_of("last"));
        SfxCase sfx(writer.finish());
        RunResult run = run_program(sfx.program(), {}, sfx.cwd(), -1, c.limit);
        EXPECT_EQ(run.status, 2) << c.limit;
        EXPECT_EQ(run.output, sfx.head() + entry_line("FIRST.TXT", 1) + "Extracting BIG.BIN      " +
                                  std::string(static_cast<std::size_t>(c.dots), '.') +
                                  fatal_text("Can't write file!  Disk full?"))
            << int{c.method} << " " << c.limit;
        EXPECT_EQ(sfx.files(), (Files{{"FIRST.TXT", "first"}})) << c.limit;
    }
}

// A read-only entry loses its write bits; replacing it later fails and leaves it unchanged.
TEST(StoredEndToEnd, ReadOnlyFilesKeepTheirContentsAgainstOverwrite) {
    pack::ArchiveWriter writer;
    writer.add_directory("RODIR", {.access_mode = 0x01});  // ignored on a directory
    writer.add_file("RODIR\\RO.TXT", bytes_of("read only"), {.access_mode = 0x21});
    writer.add_file("RW.TXT", bytes_of("writable"), {.access_mode = 0x20});
    writer.add_file("HIDDEN.SYS", bytes_of("h"), {.access_mode = 0x06});
    SfxCase sfx(writer.finish());

    RunResult first = sfx.run();
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.output, sfx.head() + entry_line("RODIR", 0) + entry_line("RODIR\\RO.TXT", 1) +
                                entry_line("RW.TXT", 1) + entry_line("HIDDEN.SYS", 1) + summary(4));
    auto write_bits = [](const fs::path& p) {
        return fs::status(p).permissions() &
               (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write);
    };
    EXPECT_EQ(write_bits(sfx / "RODIR/RO.TXT"), fs::perms::none);
    EXPECT_NE(write_bits(sfx / "RODIR"), fs::perms::none);
    EXPECT_NE(write_bits(sfx / "RW.TXT"), fs::perms::none);
    EXPECT_NE(write_bits(sfx / "HIDDEN.SYS"), fs::perms::none);

    pack::write_file((sfx / "RW.TXT").string(), bytes_of("changed"));
    RunResult again = sfx.run({"-o"});
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(again.output, sfx.head() + entry_line("RODIR", 0) + skip_line("Can't open file. ", "RODIR\\RO.TXT") +
                                entry_line("RW.TXT", 1) + entry_line("HIDDEN.SYS", 1) + summary(3) + FOUND_ERRORS);
    EXPECT_EQ(read_text(sfx / "RODIR/RO.TXT"), "read only");
    EXPECT_EQ(read_text(sfx / "RW.TXT"), "writable");
    EXPECT_EQ(write_bits(sfx / "RODIR/RO.TXT"), fs::perms::none);
}

std::int64_t modification_time(const std::filesystem::path& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return -1;
    return info.st_mtime;
}

// The inverse of the DOS packing, in the local time zone as the stub uses it.
std::int64_t local_seconds(std::uint32_t timestamp) {
    std::tm t{};
    t.tm_sec = static_cast<int>(timestamp & 0x1F) * 2;
    t.tm_min = static_cast<int>(timestamp >> 5 & 0x3F);
    t.tm_hour = static_cast<int>(timestamp >> 11 & 0x1F);
    t.tm_mday = static_cast<int>(timestamp >> 16 & 0x1F);
    t.tm_mon = static_cast<int>(timestamp >> 21 & 0x0F) - 1;
    t.tm_year = static_cast<int>(timestamp >> 25) + 80;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

TEST(StoredEndToEnd, ModificationTimeIsRestoredAtTwoSecondResolution) {
    const std::int64_t even = 1000000000;  // 2001-09-09, an even second everywhere
    struct Case {
        std::string name;
        std::uint32_t timestamp;
        std::int64_t mtime;
    };
    const Case cases[] = {
        {"EVEN.TXT", pack::dos_timestamp(even), even},
        {"ODD.TXT", pack::dos_timestamp(even + 1), even},       // the odd second is lost
        {"SAMPLE.TXT", 0x20C8BAC2, local_seconds(0x20C8BAC2)},  // 8 June 1996, 23:22:04
        {"EPOCH.TXT", pack::DOS_EPOCH, local_seconds(pack::DOS_EPOCH)},
        {"LATE.TXT", 0xFF9FBF7D, local_seconds(0xFF9FBF7D)},  // 31 December 2107, 23:59:58
    };
    pack::ArchiveWriter writer;
    for (const Case& c : cases)
        writer.add_file(c.name, bytes_of(c.name), {.timestamp = c.timestamp, .access_mode = 0x21});
    writer.add_directory("EMPTY.DIR", {.timestamp = pack::DOS_EPOCH});
    SfxCase sfx(writer.finish());
    std::int64_t before = std::time(nullptr);
    RunResult run = sfx.run();
    EXPECT_EQ(run.status, 0) << run.output;
    for (const Case& c : cases) EXPECT_EQ(modification_time(sfx / c.name), c.mtime) << c.name;
    // A directory's date and time are not set.
    EXPECT_GE(modification_time(sfx / "EMPTY.DIR"), before - 1);
}

TEST(StoredEndToEnd, DirectoryEntriesAndExistingFilesOrDirectories) {
    pack::ArchiveWriter writer;
    writer.add_directory("NEW\\SUB");                                                // made with its parent
    writer.add_directory("HAVE");                                                    // exists already: carried through
    writer.add_directory("ISFILE", {.timestamp = pack::dos_timestamp(1000000000)});  // a file of that name
    writer.add_file("ISDIR", bytes_of("x"));                                         // a directory of that name
    writer.add_file("ISFILE\\IN.TXT", bytes_of("x"));  // a file where a directory would be
    writer.add_directory("ISFILE\\SUB");             // a directory that cannot be made: a file in the way
    pack::Header bad_dir;
    bad_dir.name = "CRCDIR";
    bad_dir.file_type = pack::FILE_TYPE_DIRECTORY;
    bad_dir.file_crc = 5;  // a directory's verdict follows its CRC field
    writer.add_raw(bad_dir, {});
    pack::Bytes archive = writer.finish();

    for (bool overwrite : {false, true}) {
        SfxCase sfx(archive);
        std::filesystem::create_directory(sfx / "HAVE");
        std::filesystem::create_directory(sfx / "ISDIR");
        pack::write_file((sfx / "ISFILE").string(), bytes_of("file"));
        RunResult run = sfx.run(overwrite ? std::vector<std::string>{"-o"} : std::vector<std::string>{});
        EXPECT_EQ(run.status, 2);
        // A directory entry whose directory is not there after the walk (a file of its name,
        // with -o, or a file in the way of its parent) has failed.
        EXPECT_EQ(run.output, sfx.head() + entry_line("NEW\\SUB", 0) + entry_line("HAVE", 0) +
                                  (overwrite ? skip_line("Can't open file. ", "ISFILE")
                                             : skip_line("File already exists. ", "ISFILE")) +
                                  skip_line("Can't open file. ", "ISDIR") +
                                  skip_line("Can't open file. ", "ISFILE\\IN.TXT") +
                                  skip_line("Can't open file. ", "ISFILE\\SUB") + entry_line("CRCDIR", 0, false) +
                                  summary(3) + FOUND_ERRORS);
        Files expected = {{"NEW", "<dir>"},   {"NEW/SUB", "<dir>"}, {"HAVE", "<dir>"},
                          {"ISDIR", "<dir>"}, {"ISFILE", "file"},   {"CRCDIR", "<dir>"}};
        EXPECT_EQ(sfx.files(), expected);
        // The file in the directory's place is left as it was.
        EXPECT_NE(modification_time(sfx / "ISFILE"), 1000000000);
    }
}

// A FIFO of an entry's name exists like a file, but is neither read nor written, even with
// -o: the run does not wait on it.
TEST(StoredEndToEnd, SpecialFileInTheWayIsNotOpened) {
    pack::ArchiveWriter writer;
    writer.add_file("PIPE", bytes_of("data"));
    writer.add_directory("PIPEDIR");
    writer.add_file("AFTER.TXT", bytes_of("after"));
    for (bool overwrite : {false, true}) {
        SfxCase sfx(writer.finish());
        ASSERT_EQ(mkfifo((sfx / "PIPE").c_str(), 0666), 0);
        ASSERT_EQ(mkfifo((sfx / "PIPEDIR").c_str(), 0666), 0);
        RunResult run = sfx.run(overwrite ? std::vector<std::string>{"-o"} : std::vector<std::string>{});
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.status, overwrite ? 2 : 1);
        EXPECT_EQ(run.output, sfx.head() +
                                  (overwrite ? skip_line("Can't open file. ", "PIPE") +
                                                   skip_line("Can't open file. ", "PIPEDIR")
                                             : skip_line("File already exists. ", "PIPE") +
                                                   skip_line("File already exists. ", "PIPEDIR")) +
                                  entry_line("AFTER.TXT", 1) + summary(1) + (overwrite ? FOUND_ERRORS : ""));
        EXPECT_TRUE(std::filesystem::is_fifo(sfx / "PIPE"));
        EXPECT_TRUE(std::filesystem::is_fifo(sfx / "PIPEDIR"));
    }
}

// An entry named like the running program, extracted beside it with -o, cannot replace it:
// the archive being read stays whole.
TEST(StoredEndToEnd, RunningProgramIsNotReplaced) {
    TempDir dir;
    pack::ArchiveWriter writer;
    writer.add_file("sfx", bytes_of(std::string(30000, 's')));
    writer.add_file("NEXT.TXT", bytes_of("next"));
    fs::path program = fs::canonical(dir.path()) / "sfx";
    write_sfx(program, writer.finish());
    const std::string before = read_text(program);
    RunResult run = run_program(program, {"-o"}, dir.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.output, banner() + processing_line(program) + skip_line("Can't open file. ", "sfx") +
                              entry_line("NEXT.TXT", 1) + summary(1) + FOUND_ERRORS);
    EXPECT_EQ(read_text(program), before);
}

TEST(StoredEndToEnd, NamesUpTo511BytesAndTheJoinedPathLimit) {
    const std::string a(255, 'A');
    const std::string name511 = a + "\\" + std::string(255, 'B');
    const std::string name512 = a + "\\" + std::string(256, 'C');  // arrives cut to 511 bytes
    const std::string name507 = a + "\\" + std::string(251, 'D');
    const std::string name508 = a + "\\" + std::string(252, 'E');
    pack::ArchiveWriter writer;
    for (const std::string& name : {name511, name512, name507, name508}) writer.add_file(name, bytes_of("n"));
    SfxCase sfx(writer.finish());

    RunResult plain = sfx.run();
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.output, sfx.head() + entry_line(name511, 1) + entry_line(name512.substr(0, 511), 1) +
                                entry_line(name507, 1) + entry_line(name508, 1) + summary(4));
    EXPECT_EQ(read_text(sfx / (a + "/" + std::string(255, 'C'))), "n");

    // With a target directory of 4 bytes, 508 bytes of name make a path of 512: refused.
    std::filesystem::remove_all(sfx / a);
    RunResult joined = sfx.run({"out/"});
    EXPECT_EQ(joined.status, 2);
    EXPECT_EQ(joined.output, sfx.head() + skip_line("Can't open file. ", name511) +
                                 skip_line("Can't open file. ", name512.substr(0, 511)) +
                                 entry_line("out/" + name507, 1) + skip_line("Can't open file. ", name508) +
                                 summary(1) + FOUND_ERRORS);
    EXPECT_EQ(sfx.files(),
              (Files{{"out", "<dir>"}, {"out/" + a, "<dir>"}, {"out/" + a + "/" + std::string(251, 'D'), "n"}}));
}

}  // namespace
}  // namespace vez::test
