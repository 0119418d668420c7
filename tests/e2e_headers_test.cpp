// Archives as the reader meets them: where the archive starts, well-formed headers in their
// rarer forms, every kind of damaged header and its report, and stored names that would
// leave the target directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "crc32.h"
#include "damaged_archives.h"
#include "sequence_archives.h"
#include "sfx_run.h"

namespace vez::test {
namespace {

namespace fs = std::filesystem;
using pack::Bytes;

TEST(HeadersEndToEnd, DamagedArchivesAndTheirReports) {
    for (const DamagedArchive& c : damaged_archives()) {
        SfxCase sfx(c.behind_stub);
        RunResult run = sfx.run(c.args);
        bool ends_well = c.output.ends_with(" file(s)\n");
        EXPECT_EQ(run.status, ends_well ? 0 : 2) << c.name;
        EXPECT_EQ(run.output, sfx.head() + c.output) << c.name;
        EXPECT_EQ(run.errors, "") << c.name;
        EXPECT_EQ(run.signal, 0) << c.name;
    }
}

// Entries numbered by sequence records: a native stub extracts those before the damage and
// ends with "Bad archive header" where an entry would otherwise go missing unnoticed.
TEST(HeadersEndToEnd, EntriesOutOfTheirSequenceEndTheRunAsABadArchive) {
    const Files contents = {{"E.TXT", ""}, {"D", "<dir>"}, {"F.TXT", "ff"}};
    for (const SequenceArchive& c : sequence_archives()) {
        SfxCase sfx(c.archive);
        RunResult run = sfx.run();
        EXPECT_EQ(run.status, c.reader_error.empty() ? 0 : 2) << c.name;
        EXPECT_EQ(run.output, sfx.head() + c.output) << c.name;
        Files extracted;
        for (const std::string& name : c.extracted) extracted[name] = contents.at(name);
        EXPECT_EQ(sfx.files(), extracted) << c.name;
    }
}

TEST(HeadersEndToEnd, RareWellFormedHeaders) {
    pack::Header wide;  // first_header_size 40: the bytes before the name are passed over
    wide.first_header_size = 40;
    wide.name = "WIDE.TXT";
    wide.compressed_size = wide.uncompressed_size = 4;
    wide.file_crc = pack::crc32(bytes_of("wide"));
    Bytes wide_basic = pack::basic_header(wide);
    std::fill(wide_basic.begin() + 30, wide_basic.begin() + 40, 'G');

    pack::Header extended;  // extended headers of any size, their CRCs unchecked
    extended.name = "EXT.TXT";
    extended.compressed_size = extended.uncompressed_size = 3;
    extended.file_crc = pack::crc32(bytes_of("ext"));
    extended.extended_headers = {Bytes(1, 1), Bytes(65535, 0x60), Bytes(7, 0xEA)};
    Bytes extended_bytes = pack::encode_header(extended);
    extended_bytes[extended_bytes.size() - 3] ^= 0xFF;

    pack::Header largest;  // basic header of exactly 2600 bytes
    largest.name = "BIG.TXT";
    largest.comment = std::string(2600 - 30 - 9, 'c');

    pack::ArchiveWriter writer(std::string(2047, 'm'));
    writer.main_header().name = std::string(520, 'n');  // the comment is taken behind the whole name
    writer.add_bytes(frame_header(wide_basic));
    writer.add_bytes(bytes_of("wide"));
    writer.add_bytes(extended_bytes);
    writer.add_bytes(bytes_of("ext"));
    writer.add_raw(largest, {});
    writer.add_file("D/SLASH.TXT", bytes_of("s"), {.path_slash = true});
    pack::Header plain;  // "/" without the flag stays "/"
    plain.name = "E/PLAIN.TXT";
    plain.compressed_size = plain.uncompressed_size = 1;
    plain.file_crc = pack::crc32(bytes_of("p"));
    writer.add_raw(plain, bytes_of("p"));
    Bytes archive = writer.finish();
    ASSERT_EQ(pack::basic_header(largest).size(), 2600u);

    SfxCase sfx(archive);
    RunResult run = sfx.run();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, sfx.head() + std::string(2047, 'm') + entry_line("WIDE.TXT", 1) + entry_line("EXT.TXT", 1) +
                              entry_line("BIG.TXT", 0) + entry_line("D\\SLASH.TXT", 1) + entry_line("E/PLAIN.TXT", 1) +
                              summary(5));
    EXPECT_EQ(sfx.files(), (Files{{"WIDE.TXT", "wide"},
                                  {"EXT.TXT", "ext"},
                                  {"BIG.TXT", ""},
                                  {"D", "<dir>"},
                                  {"D/SLASH.TXT", "s"},
                                  {"E", "<dir>"},
                                  {"E/PLAIN.TXT", "p"}}));
}

TEST(HeadersEndToEnd, LongArchiveCommentIsCutTo2047Bytes) {
    for (std::size_t length : {2047u, 2048u, 2560u}) {
        std::string comment(length, 'x');
        for (std::size_t i = 0; i < length; i += 100) comment[i] = '\n';
        SfxCase sfx(pack::ArchiveWriter(comment).finish());
        RunResult run = sfx.run();
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, sfx.head() + comment.substr(0, 2047) + summary(0)) << length;
    }
}

// Headers whose name or comment does not end inside the basic header are cut at its end; a
// basic header shorter than the fixed fields reads the missing ones as zero.
TEST(HeadersEndToEnd, MalformedHeadersAreCutNotOverread) {
    auto fixed_fields = [](std::uint8_t first_header_size, std::uint32_t size, std::uint32_t crc) {
        pack::Header h;
        h.first_header_size = first_header_size;
        h.compressed_size = h.uncompressed_size = size;
        h.file_crc = crc;
        Bytes basic = pack::basic_header(h);
        basic.resize(30);
        return basic;
    };
    const std::uint32_t crc_x = pack::crc32(bytes_of("x"));
    pack::ArchiveWriter writer;
    writer.main_header() = pack::Header{};
    writer.add_file("FIRST.TXT", bytes_of("first"));  // leaves its values in the header buffer
    writer.add_bytes(frame_header(concat({fixed_fields(30, 1, crc_x), bytes_of("NONAME")})));
    writer.add_bytes(bytes_of("x"));
    writer.add_bytes(frame_header(concat({fixed_fields(30, 1, crc_x), bytes_of("CUT"), {0}, bytes_of("comment")})));
    writer.add_bytes(bytes_of("x"));
    writer.add_bytes(frame_header(concat({fixed_fields(250, 1, crc_x), bytes_of("LOST"), {0, 0}})));
    writer.add_bytes(bytes_of("x"));
    writer.add_bytes(frame_header(Bytes{6, 0, 0, 0, 0, 0}));  // six bytes: no data, CRC 0, no name
    Bytes archive = writer.finish();

    SfxCase sfx(archive);
    RunResult test = sfx.run({"-t"});
    EXPECT_EQ(test.status, 0);
    EXPECT_EQ(test.output, sfx.head() + entry_line("FIRST.TXT", 1) + entry_line("NONAME", 1) + entry_line("CUT", 1) +
                               entry_line("", 1) + entry_line("", 0) + summary(5));

    RunResult run = sfx.run();
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.output, sfx.head() + entry_line("FIRST.TXT", 1) + entry_line("NONAME", 1) + entry_line("CUT", 1) +
                              skip_line("Can't open file. ", "") + skip_line("Can't open file. ", "") + summary(3) +
                              FOUND_ERRORS);
    EXPECT_EQ(sfx.files(), (Files{{"FIRST.TXT", "first"}, {"NONAME", "x"}, {"CUT", "x"}}));
}

std::string backslashed(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// A stored name that would leave the target is skipped, counted as an error, and creates
// nothing; the entry after it is read as after any skip. A test run verifies it as usual.
TEST(HeadersEndToEnd, UnsafeNamesAreRefused) {
    struct Case {
        std::string name;  // as stored; "@" stands for the run's temporary directory
        bool directory = false;
        bool path_slash = false;
    };
    const Case cases[] = {
        {"..\\x"},
        {"a\\..\\..\\x"},
        {"..\\..\\..\\x"},
        {"a/../../x"},  // "/" without FLAG_PATH_SLASH
        {"a/../../x", false, true},
        {"@B\\abs"},  // an absolute name, with "\\" or "/"
        {"@/abs"},
        {"C:x"},
        {"a:b"},
        {"C:\\x"},
        {"..\\d", true},
        {"..", true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string here = fs::canonical(dir.path()).string();
        std::string name = c.name;
        if (name.starts_with("@B"))
            name = backslashed(here) + name.substr(2);
        else if (name.starts_with("@"))
            name = here + name.substr(1);
        pack::Header h;  // the name exactly as stored
        h.name = name;
        h.header_flags = c.path_slash ? pack::FLAG_PATH_SLASH : 0;
        h.file_type = c.directory ? pack::FILE_TYPE_DIRECTORY : pack::FILE_TYPE_BINARY;
        const Bytes data = c.directory ? Bytes{} : bytes_of(std::string(30000, 'u'));
        h.compressed_size = h.uncompressed_size = static_cast<std::uint32_t>(data.size());
        h.file_crc = pack::crc32(data);
        pack::ArchiveWriter writer;
        writer.add_raw(h, data);
        writer.add_file("SAFE.TXT", bytes_of("safe"));
        fs::path program = dir / "sfx";
        write_sfx(program, writer.finish());
        fs::path cwd = dir / "a" / "b" / "run";  // ".." steps would still land inside dir
        fs::create_directories(cwd);
        std::string shown = c.path_slash ? backslashed(name) : name;

        RunResult run = run_program(program, {}, cwd);
        EXPECT_EQ(run.status, 2) << name;
        EXPECT_EQ(run.output, banner() + processing_line(program) + skip_line("Unsafe path. ", shown) +
                                  entry_line("SAFE.TXT", 1) + summary(1) + FOUND_ERRORS)
            << name;
        Files expected = {{"sfx", read_text(program)},
                          {"a", "<dir>"},
                          {"a/b", "<dir>"},
                          {"a/b/run", "<dir>"},
                          {"a/b/run/SAFE.TXT", "safe"}};
        EXPECT_EQ(tree_of(dir.path()), expected) << name;

        RunResult test = run_program(program, {"-t"}, cwd);
        EXPECT_EQ(test.status, 0) << name;
        EXPECT_EQ(test.output, banner() + processing_line(program) + entry_line(shown, c.directory ? 0 : 2) +
                                   entry_line("SAFE.TXT", 1) + summary(2))
            << name;
    }
}

// What a run leaves of each file: contents, permission bits, modification time.
struct FileFacts {
    std::string content;
    mode_t mode = 0;
    std::int64_t seconds = 0;
    long nanoseconds = 0;
    bool operator==(const FileFacts&) const = default;
};

void PrintTo(const FileFacts& f, std::ostream* out) {
    *out << "{" << f.content.size() << " bytes, mode " << std::oct << f.mode << std::dec << ", " << f.seconds << "."
         << f.nanoseconds << "}";
}

std::map<std::string, FileFacts> facts_of(const fs::path& root) {
    std::map<std::string, FileFacts> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat info;
        if (stat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        out[fs::relative(entry.path(), root).string()] = {read_text(entry.path()), info.st_mode & 07777,
                                                          info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
    }
    return out;
}

// Extended headers that look like a Unix record but fail one of its checks are passed over as
// any extended header always was: the run shows, makes and stamps exactly what it does when
// the same bytes hold nothing of ours. A good record, the control, does change the file.
TEST(HeadersEndToEnd, DamagedOrUnknownUnixRecordsAreSkippedAsBefore) {
    const pack::UnixMetadata metadata{.mode = 0751, .seconds = 1234567891, .nanoseconds = 5};
    const Bytes record = pack::unix_record(metadata);
    auto changed = [&](std::size_t at, std::uint8_t value) {
        Bytes out = record;
        out[at] = value;
        return out;
    };
    Bytes longer = record;
    longer.push_back(0);
    struct Case {
        const char* name;
        Bytes extended;
        bool bad_crc = false;
        std::size_t cut = 0;  // file cut this many bytes into the extended header's data
    };
    const Case cases[] = {
        {"bad CRC", record, true},
        {"unknown type", changed(2, 0x7F)},
        {"other kind", changed(1, 'Y')},
        {"size 18", longer},
        {"size 1", Bytes(1, 'V')},
        {"size 65535", Bytes(65535, 'Z')},
        {"nanoseconds of a second", changed(16, 0x3C)},  // 0x3C000005: at least 10^9
        {"cut inside the record", record, false, 9},
        {"cut inside a large one", Bytes(65535, 'Z'), false, 30000},
    };
    // The archive with the extended header as given, or with bytes of the same size that are
    // no record of ours.
    auto archive = [](const Bytes& extended, bool bad_crc, std::size_t cut) {
        pack::Header h = pack::entry_header("RECORD.TXT", false, {.timestamp = pack::dos_timestamp(1234567890)});
        h.compressed_size = h.uncompressed_size = 4;
        h.file_crc = pack::crc32(bytes_of("data"));
        h.extended_headers = {extended};
        Bytes header = pack::encode_header(h);
        const std::size_t extended_data = 4 + pack::basic_header(h).size() + 4 + 2;
        if (bad_crc) header[extended_data + extended.size()] ^= 0x80;
        pack::ArchiveWriter writer("records\n");
        writer.add_bytes(header);
        writer.add_bytes(bytes_of("data"));
        writer.add_file("NEXT.TXT", bytes_of("next"), {.timestamp = pack::dos_timestamp(1234567890)});
        Bytes out = writer.finish();
        if (cut != 0) out.resize(pack::encode_header(writer.main_header()).size() + extended_data + cut);
        return out;
    };
    auto after_head = [](const SfxCase& sfx, const RunResult& run) { return run.output.substr(sfx.head().size()); };

    SfxCase good(archive(record, false, 0));
    RunResult good_run = good.run();
    ASSERT_EQ(good_run.status, 0) << good_run.output;
    FileFacts with_record = facts_of(good.cwd())["RECORD.TXT"];
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(with_record.mode, 0751 & ~mask);
    EXPECT_EQ(with_record.seconds, 1234567891);
    EXPECT_EQ(with_record.nanoseconds, 5);

    for (const Case& c : cases) {
        SfxCase damaged(archive(c.extended, c.bad_crc, c.cut));
        SfxCase plain(archive(Bytes(c.extended.size(), 0), false, c.cut));
        std::string output;
        for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-t"}}) {
            RunResult got = damaged.run(args);
            RunResult want = plain.run(args);
            if (args.empty()) output = after_head(damaged, got);
            EXPECT_EQ(got.status, want.status) << c.name;
            EXPECT_EQ(after_head(damaged, got), after_head(plain, want)) << c.name;
            EXPECT_EQ(facts_of(damaged.cwd()), facts_of(plain.cwd())) << c.name;
        }
        if (c.cut == 0) {
            EXPECT_NE(facts_of(damaged.cwd())["RECORD.TXT"], with_record) << c.name;
        } else {
            EXPECT_NE(output.find("Can't read file!  Damaged file?"), std::string::npos) << c.name;
        }
    }
}

}  // namespace
}  // namespace vez::test
