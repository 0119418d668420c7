// vezpack as a user runs it: a tree packed into a self-extracting file, extracted by the
// stub, compared with the source; list and test against the stub; bad input refused with a
// message, a non-zero status and no archive left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "crc32.h"
#include "packer_run.h"
#include "sfx_run.h"

namespace vez::test {
namespace {

namespace fs = std::filesystem;

void set_mtime(const fs::path& path, time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Text that compresses, with repeats at every distance the window allows.
std::string structured_text(std::size_t size, unsigned seed) {
    std::string out;
    unsigned x = seed;
    while (out.size() < size) {
        x = x * 1103515245u + 12345u;
        if (out.size() > 64 && (x >> 16) % 3 == 0) {
            std::size_t back = 1 + (x >> 8) % std::min(out.size(), pack::WINDOW_SIZE);
            std::size_t length = 3 + (x >> 4) % 300;
            for (std::size_t i = 0; i < length; ++i) out.push_back(out[out.size() - back]);
        } else {
            out += "word" + std::to_string((x >> 20) % 97) + (x % 5 == 0 ? "\n" : " ");
        }
    }
    out.resize(size);
    return out;
}

// Nested directories, empty files and directories, read-only files, blanks, long and
// non-ASCII names, many entries, text and binary data, odd and even modification seconds.
void make_tree(const fs::path& root) {
    write_text(root / "README.txt", "a sample tree\n");
    write_text(root / "docs" / "guide.txt", structured_text(200000, 1));
    write_text(root / "docs" / "deep" / "deeper" / "deepest" / "note.txt", "deep\n");
    write_text(root / "with blanks" / "a file name.txt", structured_text(3000, 2));
    write_text(root / "unicode-\xC3\xBC\xC3\xA9.txt", "utf-8 name\n");
    std::string long_component(200, 'L');
    write_text(root / long_component / long_component / "end.txt", "long name\n");  // 410+ bytes
    std::string binary;
    for (unsigned i = 0, x = 7; i < 70000; ++i) binary.push_back(static_cast<char>((x = x * 69069u + 1) >> 24));
    write_text(root / "bin" / "random.bin", binary);
    write_text(root / "bin" / "zeros.bin", std::string(100000, '\0'));
    write_text(root / "empty.txt", "");
    fs::create_directories(root / "empty dir");
    fs::create_directories(root / "nested" / "empty" / "dirs");
    for (int i = 0; i < 300; ++i) {
        std::string name = "f";
        name += std::to_string(i);
        write_text(root / "many" / name, std::to_string(i * i) + "\n");
    }
    write_text(root / "read-only.txt", "do not touch\n");
    fs::permissions(root / "read-only.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) set_mtime(entry.path(), 1600000001 + 86400 * (entry.path().string().size() % 9));
}

struct FileState {
    std::string content;  // empty for a directory
    bool directory = false;
    bool read_only = false;
    mode_t mode = 0;  // permission bits
    struct timespec mtime {};
};

std::map<std::string, FileState> snapshot(const fs::path& root) {
    std::map<std::string, FileState> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        FileState state;
        state.directory = entry.is_directory();
        struct stat info;
        stat(entry.path().c_str(), &info);
        if (!state.directory) {
            state.content = read_text(entry.path());
            state.read_only = (info.st_mode & 0222) == 0;
            state.mode = info.st_mode & 07777;
            state.mtime = info.st_mtim;
        }
        out[fs::relative(entry.path(), root).string()] = state;
    }
    return out;
}

// Entries of files that ought to be there: name, source file and size from vezpack list.
struct Listed {
    std::string name, method, crc, attributes, mode;
    std::uint64_t length = 0;
};

std::vector<Listed> parse_list(const std::string& output) {
    std::vector<Listed> out;
    std::istringstream lines(output);
    std::string line;
    bool in_table = false;
    while (std::getline(lines, line)) {
        if (line.rfind("----------", 0) == 0) {
            in_table = !in_table;
            continue;
        }
        if (!in_table) continue;
        std::istringstream fields(line);
        Listed entry;
        std::string size, ratio, date, time;
        fields >> entry.length >> entry.method >> size >> ratio >> date >> time >> entry.crc >> entry.attributes >>
            entry.mode;
        std::getline(fields, entry.name);
        entry.name.erase(0, entry.name.find_first_not_of(' '));
        out.push_back(entry);
    }
    return out;
}

// "rwxr-x---" for 0750.
std::string permission_text(mode_t mode) {
    std::string text;
    for (int shift = 6; shift >= 0; shift -= 3) {
        text += (mode >> shift & 4) ? 'r' : '-';
        text += (mode >> shift & 2) ? 'w' : '-';
        text += (mode >> shift & 1) ? 'x' : '-';
    }
    return text;
}

std::string hex_crc(const std::string& content) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", pack::crc32(bytes_of(content)));
    return text;
}

class PackerRoundTrip : public testing::TestWithParam<const char*> {};

TEST_P(PackerRoundTrip, StubExtractsTheTreeExactlyAndListAndTestAgreeWithIt) {
    TempDir dir;
    make_tree(dir / "src");
    RunResult packed = vezpack({"sfx", GetParam(), "-q", "out.sfx", "-C", "src", "."}, dir.path());
    ASSERT_EQ(packed.status, 0) << packed.errors;
    EXPECT_EQ(packed.output, "");
    ASSERT_TRUE(fs::status(dir / "out.sfx").permissions() ==
                (fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                 fs::perms::others_exec));

    fs::create_directory(dir / "out");
    RunResult run = run_program(dir / "out.sfx", {}, dir / "out");
    ASSERT_EQ(run.status, 0) << run.output;

    auto source = snapshot(dir / "src");
    auto extracted = snapshot(dir / "out");
    ASSERT_EQ(source.size(), extracted.size());
    for (const auto& [name, want] : source) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(extracted.count(name));
        const FileState& got = extracted[name];
        EXPECT_EQ(got.directory, want.directory);
        EXPECT_TRUE(got.content == want.content);
        EXPECT_EQ(got.read_only, want.read_only);
        if (!want.directory) {
            // The Unix record: the permission bits and the time to the nanosecond.
            EXPECT_EQ(got.mode, want.mode);
            EXPECT_EQ(got.mtime.tv_sec, want.mtime.tv_sec);
            EXPECT_EQ(got.mtime.tv_nsec, want.mtime.tv_nsec);
        }
    }

    // The listing names every source entry with its size and CRC, as the stub names them.
    RunResult list = vezpack({"list", "out.sfx"}, dir.path());
    ASSERT_EQ(list.status, 0) << list.errors;
    std::vector<Listed> listed = parse_list(list.output);
    ASSERT_EQ(listed.size(), source.size());
    for (const Listed& entry : listed) {
        std::string name = entry.name;
        std::replace(name.begin(), name.end(), '\\', '/');
        SCOPED_TRACE(name);
        ASSERT_TRUE(source.count(name));
        const FileState& want = source[name];
        EXPECT_EQ(entry.attributes[0] == 'd', want.directory);
        EXPECT_EQ(entry.attributes[2] == 'r', want.read_only);
        if (!want.directory) {
            EXPECT_EQ(entry.mode, permission_text(want.mode));
        }
        EXPECT_EQ(entry.length, want.content.size());
        if (!want.directory) {
            EXPECT_EQ(entry.crc, hex_crc(want.content));
        }
        EXPECT_NE(run.output.find("Extracting " + entry.name), std::string::npos);
    }
    EXPECT_NE(run.output.find("Extracted " + std::to_string(source.size()) + " file(s)"), std::string::npos);

    RunResult test = vezpack({"test", "out.sfx"}, dir.path());
    EXPECT_EQ(test.status, 0) << test.output;
    EXPECT_NE(test.output.find("No errors in " + std::to_string(source.size()) + " entries"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Levels, PackerRoundTrip, testing::Values("-0", "-1", "-6", "-9"));

TEST(Packer, SameInputGivesSameBytesAndSlashNamesExtractTheSame) {
    TempDir dir;
    make_tree(dir / "src");
    fs::create_directory(dir / "one");
    fs::create_directory(dir / "two");
    ASSERT_EQ(vezpack({"create", "-q", "one/a.vez", "-C", "src", "."}, dir.path()).status, 0);
    ASSERT_EQ(vezpack({"create", "-q", "two/a.vez", "-C", "src", "."}, dir.path()).status, 0);
    EXPECT_TRUE(pack::read_file((dir / "one/a.vez").string()) == pack::read_file((dir / "two/a.vez").string()));

    ASSERT_EQ(vezpack({"sfx", "-q", "--slash", "s.sfx", "-C", "src", "docs", "empty.txt"}, dir.path()).status, 0);
    fs::create_directory(dir / "out");
    RunResult run = run_program(dir / "s.sfx", {}, dir / "out");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(read_text(dir / "out" / "docs" / "deep" / "deeper" / "deepest" / "note.txt"), "deep\n");
    EXPECT_TRUE(fs::exists(dir / "out" / "empty.txt"));
    EXPECT_FALSE(fs::exists(dir / "out" / "README.txt"));
    pack::Bytes sfx = pack::read_file((dir / "s.sfx").string());
    std::string stored = "docs/deep/deeper";
    EXPECT_NE(std::search(sfx.begin(), sfx.end(), stored.begin(), stored.end()), sfx.end());
}

TEST(Packer, AnArchiveMadeInsideTheTreeLeavesItsEarlierVersionOut) {
    TempDir dir;
    write_text(dir / "a.txt", "a\n");
    ASSERT_EQ(vezpack({"sfx", "-q", "self.sfx", "."}, dir.path()).status, 0);
    ASSERT_EQ(vezpack({"sfx", "-q", "self.sfx", "."}, dir.path()).status, 0);
    RunResult list = vezpack({"list", "self.sfx"}, dir.path());
    EXPECT_NE(list.output.find("a.txt"), std::string::npos);
    EXPECT_EQ(list.output.find("  self.sfx"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find(" 1 entries"), std::string::npos) << list.output;
}

// More entries than 16-bit counters hold: packed, listed, tested and extracted in full.
TEST(Packer, FortyThousandEntriesPackAndExtract) {
    TempDir dir;
    constexpr int ENTRIES = 40000;
    fs::create_directories(dir / "src" / "many");
    for (int i = 0; i < ENTRIES; ++i) close(open((dir / "src" / "many" / std::to_string(i)).c_str(), O_CREAT, 0644));
    RunResult packed = vezpack({"sfx", "-q", "-0", "many.sfx", "-C", "src", "many"}, dir.path());
    ASSERT_EQ(packed.status, 0) << packed.errors;
    const std::string total = " " + std::to_string(ENTRIES + 1) + " entries";  // the directory too
    RunResult list = vezpack({"list", "many.sfx"}, dir.path());
    EXPECT_NE(list.output.find(total), std::string::npos) << list.output.substr(list.output.size() - 200);
    EXPECT_EQ(vezpack({"test", "many.sfx"}, dir.path()).status, 0);
    fs::create_directory(dir / "out");
    RunResult run = run_program(dir / "many.sfx", {}, dir / "out");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.output.ends_with("\nExtracted " + std::to_string(ENTRIES + 1) + " file(s)\n"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out" / "many"), fs::directory_iterator{}), ENTRIES);
}

TEST(Packer, CommentAndBuiltInCommandLineReachTheUser) {
    TempDir dir;
    write_text(dir / "src" / "a.txt", "a\n");
    RunResult packed = vezpack({"sfx", "-q", "-x", "-t", "-z", "Welcome!", "t.sfx", "-C", "src", "."}, dir.path());
    ASSERT_EQ(packed.status, 0) << packed.errors;
    RunResult run = run_program(dir / "t.sfx", {}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.output.find(processing_line(dir / "t.sfx") + "Welcome!\nExtracting a.txt"), std::string::npos)
        << run.output;
    EXPECT_FALSE(fs::exists(dir / "a.txt"));  // the built-in -t only tested it

    write_text(dir / "comment.txt", "line one\nline two\n");
    ASSERT_EQ(vezpack({"sfx", "-q", "-x", "-o unpacked/", "--comment-file", "comment.txt", "o.sfx", "-C", "src", "."},
                      dir.path())
                  .status,
              0);
    run = run_program(dir / "o.sfx", {}, dir.path());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("line one\nline two\nExtracting unpacked/a.txt"), std::string::npos) << run.output;
    EXPECT_EQ(read_text(dir / "unpacked" / "a.txt"), "a\n");
}

TEST(Packer, DamageIsFoundByTestAsByTheStub) {
    TempDir dir;
    write_text(dir / "src" / "text.txt", structured_text(50000, 3));
    ASSERT_EQ(vezpack({"sfx", "-q", "d.sfx", "-C", "src", "."}, dir.path()).status, 0);
    pack::Bytes sfx = pack::read_file((dir / "d.sfx").string());
    sfx[sfx.size() - 100] ^= 0x10;  // inside the entry's data
    pack::write_file((dir / "d.sfx").string(), sfx, true);
    RunResult test = vezpack({"test", "d.sfx"}, dir.path());
    EXPECT_EQ(test.status, 2);
    EXPECT_NE(test.output.find("FAILED text.txt"), std::string::npos) << test.output;
    EXPECT_EQ(test.errors, "vezpack: d.sfx: 1 of 1 entries failed verification\n");
    RunResult run = run_program(dir / "d.sfx", {"-t"}, dir.path());
    EXPECT_EQ(run.status, 2) << run.output;
}

// The damage that once lost entries unnoticed: a changed byte of the main header's comment (the
// first file header, of an empty file, was taken for the main header: that file and the
// built-in command line were gone), and a file header's terminator made the size of an
// extended header that ends just before the next entry's terminator (that entry, a directory,
// was skipped). Test, list and the stub all find it now.
TEST(Packer, DamageThatWouldLoseEntriesIsFoundByTestListAndTheStub) {
    TempDir dir;
    write_text(dir / "src" / "a.txt", "");
    fs::create_directories(dir / "src" / "bdir");
    write_text(dir / "src" / "c.txt", "c\n");
    ASSERT_EQ(vezpack({"sfx", "-q", "-x", "-o out/", "-z", "Hello", "d.sfx", "-C", "src", "."}, dir.path()).status, 0);
    const pack::Bytes sfx = pack::read_file((dir / "d.sfx").string());
    const std::string text(sfx.begin(), sfx.end());
    const std::size_t comment = text.rfind("Hello");
    const std::size_t b_header = text.rfind("bdir") - 4 - pack::FIXED_FIELDS_SIZE;
    const std::size_t c_header = text.rfind("c.txt") - 4 - pack::FIXED_FIELDS_SIZE;
    ASSERT_NE(comment, std::string::npos);
    // The size that takes the reader from a.txt's terminator to that of the directory bdir
    // behind it, over bdir's header: the reader would go on at c.txt.
    const std::size_t skip = c_header - (b_header - 2) - 8;
    ASSERT_LT(skip, 256u);
    struct Case {
        const char* what;
        std::size_t offset;
        std::uint8_t before;
        std::uint8_t value;
        const char* message;
        Files extracted;
    };
    const Case cases[] = {
        {"a comment byte", comment, 'H', 'h', "the main header is damaged", {}},
        {"a.txt's terminator",
         b_header - 2,
         0,
         static_cast<std::uint8_t>(skip),
         "entry \"c.txt\"",
         {{"out", "<dir>"}, {"out/a.txt", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir run_dir;
        pack::Bytes damaged = sfx;
        ASSERT_EQ(damaged.at(c.offset), c.before);
        damaged[c.offset] = c.value;
        pack::write_file((run_dir / "d.sfx").string(), damaged, true);
        for (const char* command : {"test", "list"}) {
            RunResult checked = vezpack({command, "d.sfx"}, run_dir.path());
            EXPECT_EQ(checked.status, 2) << command;
            EXPECT_NE(checked.errors.find(c.message), std::string::npos) << command << ": " << checked.errors;
            EXPECT_EQ(checked.output.find("No errors"), std::string::npos) << checked.output;
        }
        fs::create_directory(run_dir / "run");
        pack::write_file((run_dir / "run" / "d.sfx").string(), damaged, true);
        RunResult run = run_program(run_dir / "run" / "d.sfx", {}, run_dir / "run");
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_TRUE(run.output.ends_with("\nBad archive header\n")) << run.output;
        Files left = tree_of(run_dir / "run");
        left.erase("d.sfx");
        EXPECT_EQ(left, c.extracted);
    }
}

// Bad input: a clear message, status 2, and the destination as it was (here: an old file
// that must survive) with no temporary file beside it.
struct BadCase {
    const char* what;
    std::function<void(const fs::path&)> prepare;
    std::vector<std::string> arguments;
    const char* message;
};

void touch_sparse(const fs::path& path, off_t size) {
    fs::create_directories(path.parent_path());
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

class PackerRefuses : public testing::TestWithParam<BadCase> {};

TEST_P(PackerRefuses, WithAMessageAndNoArchive) {
    const BadCase& c = GetParam();
    TempDir dir;
    write_text(dir / "src" / "ok.txt", "fine\n");
    if (c.prepare) c.prepare(dir.path());
    // An archive of ours, which a run may replace: only the case's fault stops it.
    write_text(dir / "old" / "old.txt", "old\n");
    ASSERT_EQ(vezpack({"create", "-q", "out.sfx", "old"}, dir.path()).status, 0);
    const pack::Bytes old = pack::read_file((dir / "out.sfx").string());
    // A case that starts with a shell runs vezpack as its $0 under the limits it sets.
    RunResult run = c.arguments[0] == "/bin/bash"
                        ? run_program("/bin/bash", {c.arguments[1], c.arguments[2], VEZPACK.string()}, dir.path())
                        : vezpack(c.arguments, dir.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
    EXPECT_TRUE(pack::read_file((dir / "out.sfx").string()) == old);
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().filename().string().rfind(".out.sfx", 0), 0u) << "left behind: " << entry.path();
}

std::string long_name_dir() { return std::string(255, 'n') + "/" + std::string(255, 'm'); }

INSTANTIATE_TEST_SUITE_P(
    BadInput, PackerRefuses,
    testing::Values(
        BadCase{"absolute", nullptr, {"sfx", "out.sfx", "/etc/hostname"}, "absolute names are not stored"},
        BadCase{
            "dotdot", nullptr, {"sfx", "out.sfx", "-C", "src", "../src/ok.txt"}, "\"..\" components are not stored"},
        BadCase{"missing", nullptr, {"sfx", "out.sfx", "src/nothing"}, "src/nothing: No such file or directory"},
        BadCase{"long name",
                [](const fs::path& d) { write_text(d / long_name_dir() / "x.txt", "x"); },
                {"sfx", "out.sfx", "."},
                "names must be shorter than 512 bytes"},
        BadCase{"backslash",
                [](const fs::path& d) { write_text(d / "src" / "a\\b", "x"); },
                {"sfx", "out.sfx", "src"},
                "would be read as a directory separator"},
        BadCase{"colon",
                [](const fs::path& d) { write_text(d / "src" / "c:d", "x"); },
                {"sfx", "out.sfx", "src"},
                "would be read as a drive"},
        BadCase{"comment",
                nullptr,
                {"sfx", "out.sfx", "-z", std::string(2047, 'c'), "src"},
                "comments must be shorter than 2048 bytes"},
        BadCase{"switch", nullptr, {"sfx", "out.sfx", "-x", "-o -q", "src"}, "unknown switch \"-q\""},
        BadCase{"two targets", nullptr, {"sfx", "out.sfx", "-x", "a/ b/", "src"}, "more than one target directory"},
        BadCase{"no target", nullptr, {"sfx", "out.sfx", "-x", "-o out", "src"}, "no target directory"},
        BadCase{"long command", nullptr, {"sfx", "out.sfx", "-x", std::string(81, 'x') + "/", "src"}, "at most 80"},
        BadCase{"4 GiB",
                [](const fs::path& d) { touch_sparse(d / "src" / "huge", off_t{1} << 32); },
                {"sfx", "out.sfx", "src"},
                "an archive holds files below 4 GiB"},
        BadCase{"twice",
                [](const fs::path& d) {
                    write_text(d / "a" / "x", "1");
                    write_text(d / "b" / "x", "2");
                },
                {"sfx", "out.sfx", "-C", "a", "x", "-C", "b", "x"},
                "\"x\" comes from both"},
        BadCase{"no stub", nullptr, {"sfx", "--stub", "/bin/true", "out.sfx", "src"}, "not a self-extractor stub"},
        // An MS-DOS stub whose image end wraps around: it could never find its archive.
        BadCase{"MZ page count 0",
                [](const fs::path& d) {
                    std::string stub = std::string("MZ\x64", 3) + std::string(61, '\0') + "virurEVudOdODedI";
                    write_text(d / "stub.exe", stub + '\0');
                },
                {"sfx", "--stub", "stub.exe", "out.sfx", "src"},
                "stub: an MZ page count of 0 wraps the image end around"},
        // What vezpack reads besides the inputs is a regular file, read only as far as it may
        // reach: a device that never ends is refused, not read until memory runs out.
        BadCase{"comment file device",
                nullptr,
                {"sfx", "--comment-file", "/dev/zero", "out.sfx", "src"},
                "/dev/zero: not a regular file"},
        BadCase{"comment file too long",
                [](const fs::path& d) { write_text(d / "comment.txt", std::string(5000, 'c')); },
                {"sfx", "--comment-file", "comment.txt", "out.sfx", "src"},
                "comment.txt: comment of more than 2047 bytes"},
        BadCase{
            "stub device", nullptr, {"sfx", "--stub", "/dev/zero", "out.sfx", "src"}, "/dev/zero: not a regular file"},
        BadCase{"list device", nullptr, {"list", "/dev/zero"}, "/dev/zero: not a regular file"},
        BadCase{"test FIFO",
                [](const fs::path& d) { ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0644), 0); },
                {"test", "fifo"},
                "fifo: not a regular file"},
        // The extractor would take it for a built-in command line and stop on "Bad parameter".
        BadCase{"comment read as a command line",
                nullptr,
                {"sfx", "-z", ")) please read me", "out.sfx", "src"},
                "the comment begins with \"))\""},
        BadCase{"full disk",
                [](const fs::path& d) { write_text(d / "src" / "big", structured_text(300000, 9)); },
                {"/bin/bash", "-c", "ulimit -f 64; trap '' XFSZ; exec \"$0\" sfx -0 out.sfx src"},
                "File too large (nothing was written)"}),
    [](const testing::TestParamInfo<BadCase>& info) {
        std::string name = info.param.what;
        std::replace_if(
            name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        return name;
    });

// Run as an ordinary user when the tests run as root, whom no permission stops.
RunResult vezpack_unprivileged(const std::vector<std::string>& arguments, const fs::path& cwd) {
    if (geteuid() != 0) return vezpack(arguments, cwd);
    std::vector<std::string> all{"--reuid=65534", "--regid=65534", "--clear-groups", VEZPACK.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return run_program("/usr/bin/setpriv", all, cwd);
}

TEST(Packer, UnreadableFileStopsTheRunOrIsLeftOutWithKeepGoing) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    write_text(dir / "src" / "a.txt", "a\n");
    write_text(dir / "src" / "secret.txt", "s\n");
    fs::permissions(dir / "src" / "secret.txt", fs::perms::none);

    RunResult stop = vezpack_unprivileged({"sfx", "out.sfx", "-C", "src", "."}, dir.path());
    EXPECT_EQ(stop.status, 2);
    EXPECT_NE(stop.errors.find("secret.txt: cannot open: Permission denied"), std::string::npos) << stop.errors;
    EXPECT_FALSE(fs::exists(dir / "out.sfx"));

    RunResult keep = vezpack_unprivileged({"sfx", "-k", "out.sfx", "-C", "src", "."}, dir.path());
    EXPECT_EQ(keep.status, 1);
    EXPECT_NE(keep.errors.find("secret.txt: cannot open: Permission denied (left out)"), std::string::npos)
        << keep.errors;
    RunResult list = vezpack({"list", "out.sfx"}, dir.path());
    EXPECT_EQ(list.status, 0) << list.errors;  // the main header counts only the entries written
    EXPECT_NE(list.output.find("a.txt"), std::string::npos);
    EXPECT_EQ(list.output.find("secret.txt"), std::string::npos);
}

// The output is only ever a regular file: a device, a FIFO or a link (here to the packer's own
// standard output) is refused and left as it was; a file of the user's is replaced only with
// --force, an archive of ours always.
TEST(Packer, WritesOnlyARegularFileAndReplacesAUsersFileOnlyWithForce) {
    struct Case {
        const char* what;
        std::string output;
        std::function<void(const fs::path&)> make;  // the output as it was
        std::vector<std::string> options;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"device", "/dev/null", nullptr, {}, 2, "vezpack: /dev/null: not a regular file\n"},
        {"FIFO",
         "fifo",
         [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
         {"--force"},
         2,
         "vezpack: fifo: not a regular file\n"},
        {"link to standard output",
         "out",
         [](const fs::path& p) { fs::create_symlink("/proc/self/fd/1", p); },
         {"--force"},
         2,
         "vezpack: out: not a regular file\n"},
        {"directory",
         "dir",
         [](const fs::path& p) { fs::create_directory(p); },
         {},
         2,
         "vezpack: dir: not a regular file\n"},
        {"user's file",
         "thesis.txt",
         [](const fs::path& p) { write_text(p, "my thesis\n"); },
         {},
         2,
         "vezpack: thesis.txt: exists and holds no archive; give --force to replace it\n"},
        {"user's file, forced", "thesis.txt", [](const fs::path& p) { write_text(p, "my thesis\n"); }, {"-f"}, 0, ""},
        {"an archive of ours",
         "old.sfx",
         [](const fs::path& p) {
             ASSERT_EQ(vezpack({"sfx", "-q", p.filename().string(), "a.txt"}, p.parent_path()).status, 0);
         },
         {},
         0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_text(dir / "a.txt", "a\n");
        const fs::path output = c.output[0] == '/' ? fs::path(c.output) : dir / c.output;
        if (c.make) c.make(output);
        struct stat before;
        ASSERT_EQ(lstat(output.c_str(), &before), 0);
        const std::string content = S_ISREG(before.st_mode) ? read_text(output) : "";
        std::vector<std::string> arguments{"sfx", "-q"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.insert(arguments.end(), {c.output, "a.txt"});
        RunResult run = vezpack(arguments, dir.path());
        EXPECT_EQ(run.status, c.status) << run.errors;
        EXPECT_EQ(run.errors, c.message);
        struct stat after;
        ASSERT_EQ(lstat(output.c_str(), &after), 0);
        if (c.status != 0) {
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_rdev, before.st_rdev);
            if (S_ISREG(before.st_mode)) {
                EXPECT_EQ(read_text(output), content);
            }
            continue;
        }
        EXPECT_TRUE(S_ISREG(after.st_mode));
        RunResult test = vezpack({"test", c.output}, dir.path());
        EXPECT_EQ(test.status, 0) << test.output << test.errors;
        EXPECT_NE(test.output.find("OK     a.txt"), std::string::npos) << test.output;
    }
}

// "-" writes the archive to standard output, and what is said of it goes to standard error;
// with standard output closed, the list of -v is lost and the archive is whole (no file
// opened later takes descriptor 1).
TEST(Packer, StandardOutputAndClosedDescriptors) {
    TempDir dir;
    write_text(dir / "a.txt", "a\n");
    RunResult piped =
        run_program("/bin/sh", {"-c", "\"$0\" create -v - a.txt | cat > piped.vez", VEZPACK.string()}, dir.path());
    EXPECT_EQ(piped.status, 0) << piped.errors;
    EXPECT_NE(piped.errors.find("  a.txt\n"), std::string::npos) << piped.errors;
    RunResult closed = run_program(
        "/bin/sh", {"-c", "exec <&- >&- 2>&-; exec \"$0\" sfx -v closed.sfx a.txt", VEZPACK.string()}, dir.path());
    EXPECT_EQ(closed.status, 0);
    for (const char* archive : {"piped.vez", "closed.sfx"}) {
        SCOPED_TRACE(archive);
        RunResult test = vezpack({"test", archive}, dir.path());
        EXPECT_EQ(test.status, 0) << test.output << test.errors;
        EXPECT_NE(test.output.find("No errors in 1 entries"), std::string::npos) << test.output;
    }
}

// -k leaves out every input it cannot store and goes on: a name too long to store, a FIFO, a
// directory that cannot be searched; without it the first of those stops the run.
TEST(Packer, KeepGoingLeavesOutEveryInputItCannotStore) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    write_text(dir / "src" / "a.txt", "a\n");
    write_text(dir / "src" / long_name_dir() / "x.txt", "x\n");
    ASSERT_EQ(mkfifo((dir / "src" / "fifo").c_str(), 0644), 0);
    write_text(dir / "src" / "closed" / "inside.txt", "i\n");
    fs::permissions(dir / "src" / "closed", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(dir.path() / "src", fs::perms::all);

    RunResult stop = vezpack_unprivileged({"sfx", "out.sfx", "-C", "src", "."}, dir.path());
    EXPECT_EQ(stop.status, 2);
    EXPECT_FALSE(fs::exists(dir / "out.sfx"));

    RunResult keep = vezpack_unprivileged({"sfx", "-k", "out.sfx", "-C", "src", "."}, dir.path());
    EXPECT_EQ(keep.status, 1) << keep.errors;
    EXPECT_NE(keep.errors.find("names must be shorter than 512 bytes"), std::string::npos) << keep.errors;
    EXPECT_NE(keep.errors.find("fifo: not a regular file or directory"), std::string::npos) << keep.errors;
    EXPECT_NE(keep.errors.find("inside.txt: Permission denied"), std::string::npos) << keep.errors;
    RunResult list = vezpack({"list", "out.sfx"}, dir.path());
    EXPECT_EQ(list.status, 0) << list.errors;
    EXPECT_NE(list.output.find("a.txt"), std::string::npos);
    EXPECT_EQ(list.output.find("x.txt"), std::string::npos);
    EXPECT_EQ(list.output.find("inside.txt"), std::string::npos);
}

// A comment that begins with "))" goes in behind the built-in command line of -x, and is printed
// as it is.
TEST(Packer, ACommentThatLooksLikeACommandLineGoesInBehindOne) {
    TempDir dir;
    write_text(dir / "src" / "a.txt", "a\n");
    RunResult packed = vezpack({"sfx", "-q", "-x", "-t", "-z", "))smile", "s.sfx", "-C", "src", "."}, dir.path());
    ASSERT_EQ(packed.status, 0) << packed.errors;
    RunResult run = run_program(dir / "s.sfx", {}, dir.path());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("))smile\n"), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(dir / "a.txt"));
}

// The time zone and umask of this process (which the programs it runs inherit) for a while.
class Surroundings {
public:
    Surroundings() : mask_(umask(022)) {
        if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    }
    ~Surroundings() {
        umask(mask_);
        if (saved_tz_)
            setenv("TZ", saved_tz_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    Surroundings(const Surroundings&) = delete;
    Surroundings& operator=(const Surroundings&) = delete;
    void set(const char* tz, mode_t mask) {
        setenv("TZ", tz, 1);
        tzset();
        umask(mask);
    }

private:
    mode_t mask_;
    std::optional<std::string> saved_tz_;
};

constexpr const char* TOKYO = "JST-9";
constexpr const char* NEW_YORK = "EST5EDT,M3.2.0,M11.1.0";

struct Stamped {
    const char* name;
    mode_t mode;
    std::int64_t seconds;
    long nanoseconds;
};
// An install script, private and read-only files, set-user-ID and sticky bits, and times that
// DOS dates cannot hold (1970, 2200) or hold only to two seconds.
const Stamped STAMPED[] = {
    {"install.sh", 0755, 1700000001, 250000000},   {"secret.txt", 0600, 1600000000, 0},
    {"frozen.txt", 0444, 1500000003, 999999999},   {"setuid.bin", 04755, 1400000000, 1},
    {"sticky.txt", 01644, 1300000000, 0},          {"old-1970.txt", 0640, 12345678, 500},
    {"far-2200.txt", 0664, 7258118400, 123456789},
};

void make_stamped_tree(const fs::path& root) {
    for (const Stamped& f : STAMPED) {
        write_text(root / f.name, std::string("#!/bin/sh\necho installed ") + f.name + "\n");
        ASSERT_EQ(chmod((root / f.name).c_str(), f.mode), 0) << f.name;
        struct timespec times[2] = {{static_cast<time_t>(f.seconds), f.nanoseconds},
                                    {static_cast<time_t>(f.seconds), f.nanoseconds}};
        ASSERT_EQ(utimensat(AT_FDCWD, (root / f.name).c_str(), times, 0), 0) << f.name;
    }
}

// Packed in Tokyo, unpacked in New York: the permission bits (less the umask and the
// set-user-ID, set-group-ID and sticky bits) and the time to the nanosecond come back, and
// the script runs.
TEST(UnixRecord, ModesAndExactTimesSurviveATimeZoneChange) {
    TempDir dir;
    make_stamped_tree(dir / "src");
    Surroundings around;
    around.set(TOKYO, 022);
    RunResult packed = vezpack({"sfx", "-q", "unix.sfx", "-C", "src", "."}, dir.path());
    ASSERT_EQ(packed.status, 0) << packed.errors;

    RunResult list = vezpack({"list", "unix.sfx"}, dir.path());
    for (const char* row : {"rwxr-xr-x  install.sh", "rw-------  secret.txt", "r--r--r--  frozen.txt",
                            "rwsr-xr-x  setuid.bin", "rw-r--r-T  sticky.txt", "rw-rw-r--  far-2200.txt"})
        EXPECT_NE(list.output.find(row), std::string::npos) << row << "\n" << list.output;

    for (mode_t mask : {mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        around.set(NEW_YORK, mask);
        fs::path out = dir / ("out" + std::to_string(mask));
        fs::create_directory(out);
        RunResult run = run_program(dir / "unix.sfx", {}, out);
        ASSERT_EQ(run.status, 0) << run.output;
        for (const Stamped& f : STAMPED) {
            SCOPED_TRACE(f.name);
            struct stat info;
            ASSERT_EQ(stat((out / f.name).c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, f.mode & 0777 & ~mask);
            EXPECT_EQ(info.st_mtim.tv_sec, f.seconds);
            EXPECT_EQ(info.st_mtim.tv_nsec, f.nanoseconds);
        }
    }
    RunResult script = run_program(dir / "out18" / "install.sh", {}, dir / "out18");
    EXPECT_EQ(script.status, 0) << script.errors;
    EXPECT_EQ(script.output, "installed install.sh\n");
}

// A default ACL on the target directory takes the umask's place in the bits of the files made
// there (here: none for the group and others): the recorded bits, less the umask, are still
// what every file ends with.
TEST(UnixRecord, ModesHoldUnderADefaultAcl) {
    TempDir dir;
    make_stamped_tree(dir / "src");
    fs::create_directory(dir / "src" / "sub");  // a directory the run makes, which takes the ACL
    write_text(dir / "src" / "sub" / "inner.txt", "inner\n");
    ASSERT_EQ(chmod((dir / "src" / "sub" / "inner.txt").c_str(), 0644), 0);
    Surroundings around;
    around.set(NEW_YORK, 022);
    ASSERT_EQ(vezpack({"sfx", "-q", "unix.sfx", "-C", "src", "."}, dir.path()).status, 0);
    fs::create_directory(dir / "out");
    // The kernel's form of an ACL: version 2, then entries of tag, permissions and id: the
    // owner rw-, the group ---, others ---.
    std::string acl;
    auto put = [&acl](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) acl += static_cast<char>(value >> (8 * i) & 0xFF);
    };
    put(2, 4);
    for (auto [tag, permissions] : {std::pair{0x01u, 6u}, std::pair{0x04u, 0u}, std::pair{0x20u, 0u}}) {
        put(tag, 2);
        put(permissions, 2);
        put(0xFFFFFFFFu, 4);
    }
    if (setxattr((dir / "out").c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "no default ACLs here: " << std::strerror(errno);

    RunResult run = run_program(dir / "unix.sfx", {}, dir / "out");
    ASSERT_EQ(run.status, 0) << run.output;
    for (const Stamped& f : STAMPED) {
        struct stat info;
        ASSERT_EQ(stat((dir / "out" / f.name).c_str(), &info), 0) << f.name;
        EXPECT_EQ(info.st_mode & 07777, f.mode & 0777 & ~022u) << f.name;
    }
    struct stat inner;
    ASSERT_EQ(stat((dir / "out" / "sub" / "inner.txt").c_str(), &inner), 0);
    EXPECT_EQ(inner.st_mode & 07777, 0644u);
}

// Without the record (--no-unix) extraction is as it always was: DOS attributes only, so the
// script loses its exec bit, and local times to two seconds, which move with the time zone.
TEST(UnixRecord, WithoutTheRecordDosAttributesAndLocalTimesHold) {
    TempDir dir;
    make_stamped_tree(dir / "src");
    Surroundings around;
    around.set(TOKYO, 022);
    // Under one name: the main header holds it.
    fs::create_directory(dir / "with");
    fs::create_directory(dir / "without");
    ASSERT_EQ(vezpack({"sfx", "-q", "with/x.sfx", "-C", "src", "."}, dir.path()).status, 0);
    ASSERT_EQ(vezpack({"sfx", "-q", "--no-unix", "without/x.sfx", "-C", "src", "."}, dir.path()).status, 0);
    // Each record costs its size word, "VZ", the type, the mode, the seconds, the nanoseconds
    // where they are not 0, and its CRC.
    std::size_t records = 0;
    for (const Stamped& f : STAMPED) records += 2 + 13 + (f.nanoseconds != 0 ? 4 : 0) + 4;
    EXPECT_EQ(fs::file_size(dir / "with/x.sfx") - fs::file_size(dir / "without/x.sfx"), records);
    RunResult list = vezpack({"list", "without/x.sfx"}, dir.path());
    EXPECT_NE(list.output.find("  -          install.sh"), std::string::npos) << list.output;

    // The local time in Tokyo to two seconds, held to DOS's years 1980 to 2107, read as a local
    // time in New York.
    std::map<std::string, struct tm> tokyo_time;
    for (const Stamped& f : STAMPED) {
        time_t seconds = static_cast<time_t>(f.seconds);
        struct tm local {};
        localtime_r(&seconds, &local);
        if (local.tm_year < 80) {
            local = tm{};
            local.tm_year = 80;
            local.tm_mday = 1;
        } else if (local.tm_year > 207) {
            local = tm{};
            local.tm_year = 207, local.tm_mon = 11, local.tm_mday = 31;
            local.tm_hour = 23, local.tm_min = 59, local.tm_sec = 58;
        }
        local.tm_sec &= ~1;
        local.tm_isdst = -1;
        tokyo_time[f.name] = local;
    }
    around.set(NEW_YORK, 022);
    fs::create_directory(dir / "out");
    RunResult run = run_program(dir / "without/x.sfx", {}, dir / "out");
    ASSERT_EQ(run.status, 0) << run.output;
    for (const Stamped& f : STAMPED) {
        SCOPED_TRACE(f.name);
        struct stat info;
        ASSERT_EQ(stat((dir / "out" / f.name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, (f.mode & 0222) == 0 ? 0444u : 0644u);
        EXPECT_EQ(info.st_mtim.tv_sec, mktime(&tokyo_time[f.name]));
        EXPECT_EQ(info.st_mtim.tv_nsec, 0);
        EXPECT_NE(info.st_mtim.tv_sec, f.seconds);  // moved by the zones' difference, or cut to DOS's range
    }
}

}  // namespace
}  // namespace vez::test
