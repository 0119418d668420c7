// vezpack extract against the stub: the same trees from the same files, the same policy for
// existing files and unsafe names; bad input refused with a message and a status, nothing
// half-written. Then what a user sees: the progress line on a terminal and nowhere else, the
// ratio, the version, and messages of one form.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "packer_run.h"
#include "sfx_run.h"

namespace vez::test {
namespace {

namespace fs = std::filesystem;

void stamp(const fs::path& path, mode_t mode, time_t seconds, long nanoseconds) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string text_of_size(std::size_t size, unsigned seed) {
    std::string out;
    for (unsigned x = seed; out.size() < size;) {
        x = x * 1103515245u + 12345u;
        out += "word" + std::to_string((x >> 20) % 300) + ((x >> 8) % 9 == 0 ? "\n" : " ");
    }
    out.resize(size);
    return out;
}

// Files of every kind of mode and time, nested and empty directories, an empty file.
void make_tree(const fs::path& root) {
    write_text(root / "README", "a tree\n");
    write_text(root / "bin" / "install.sh", "#!/bin/sh\necho hi\n");
    write_text(root / "docs" / "deep" / "guide.txt", text_of_size(120000, 1));
    write_text(root / "docs" / "frozen.txt", "read-only\n");
    write_text(root / "docs" / "secret.txt", "private\n");
    write_text(root / "empty.txt", "");
    write_text(root / "setuid.bin", "s\n");
    fs::create_directories(root / "empty dir" / "inner");
    stamp(root / "README", 0644, 1600000001, 0);
    stamp(root / "bin" / "install.sh", 0755, 1700000003, 250000000);
    stamp(root / "docs" / "deep" / "guide.txt", 0640, 1500000000, 999999999);
    stamp(root / "docs" / "frozen.txt", 0444, 1400000002, 0);
    stamp(root / "docs" / "secret.txt", 0600, 1300000005, 1);
    stamp(root / "empty.txt", 0664, 1200000000, 0);
    stamp(root / "setuid.bin", 04755, 1100000007, 0);
}

// Each path below root: its kind and contents ("<dir>", "<link TARGET>" or the bytes), its
// permission bits and, for files, its time. A link is named by its own path, never by its
// target's.
std::map<std::string, std::string> state_of(const fs::path& root) {
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).generic_string();
        struct stat info;
        EXPECT_EQ(lstat(entry.path().c_str(), &info), 0) << name;
        std::string text = S_ISLNK(info.st_mode)   ? "<link " + fs::read_symlink(entry.path()).string() + ">"
                           : S_ISDIR(info.st_mode) ? "<dir>"
                                                   : read_text(entry.path());
        text += " mode " + std::to_string(info.st_mode & 07777);
        if (S_ISREG(info.st_mode))
            text += " time " + std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
        state[name] = text;
    }
    return state;
}

bool has_temporary_files(const fs::path& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().starts_with(".vez")) return true;
    return false;
}

struct TreeCase {
    const char* what;
    std::vector<std::string> pack_options;
    const char* tz;  // the zone both extract in
};

class ExtractLikeTheStub : public testing::TestWithParam<TreeCase> {};

TEST_P(ExtractLikeTheStub, GivesTheSameTree) {
    const TreeCase& c = GetParam();
    TempDir dir;
    make_tree(dir / "src");
    std::vector<std::string> arguments{"sfx", "-q"};
    arguments.insert(arguments.end(), c.pack_options.begin(), c.pack_options.end());
    arguments.insert(arguments.end(), {"t.sfx", "-C", "src", "."});
    RunResult packed = vezpack(arguments, dir.path());
    ASSERT_EQ(packed.status, 0) << packed.errors;

    setenv("TZ", c.tz, 1);
    mode_t mask = umask(027);
    RunResult stub = run_program(dir / "t.sfx", {"stub/deeper/"}, dir.path());
    RunResult ours = vezpack({"extract", "t.sfx", "ours/deeper"}, dir.path());
    umask(mask);
    unsetenv("TZ");
    ASSERT_EQ(stub.status, 0) << stub.output;
    ASSERT_EQ(ours.status, 0) << ours.errors;
    EXPECT_EQ(ours.errors, "");
    EXPECT_EQ(ours.output, "t.sfx: 7 files (120045 bytes), 5 directories extracted into ours/deeper\n");
    auto want = state_of(dir / "stub");
    EXPECT_EQ(want.size(), 13u);  // deeper, 5 directories and 7 files below it
    EXPECT_EQ(state_of(dir / "ours"), want);
    EXPECT_FALSE(has_temporary_files(dir / "ours"));
}

INSTANTIATE_TEST_SUITE_P(
    Packings, ExtractLikeTheStub,
    testing::Values(TreeCase{"compressed", {"-6"}, "UTC"}, TreeCase{"stored_with_slashes", {"-0", "--slash"}, "JST-9"},
                    TreeCase{"without_unix_records", {"-9", "--no-unix"}, "EST5EDT,M3.2.0,M11.1.0"}),
    [](const testing::TestParamInfo<TreeCase>& info) { return info.param.what; });

// The same archive into a target prepared alike, by the stub and by vezpack extract with the
// same switches: the same status and the same files afterwards, outside the target too.
struct PolicyCase {
    const char* what;
    std::function<void(const fs::path&)> prepare;  // in a directory holding target/ and outside/
    std::vector<std::string> switches;
    int status;
    const char* message;  // in vezpack's standard error
    const char* a_txt;    // what target/a.txt is afterwards, as tree_of shows it
};

class ExistingFiles : public testing::TestWithParam<PolicyCase> {};

TEST_P(ExistingFiles, AreTreatedAsTheStubTreatsThem) {
    const PolicyCase& c = GetParam();
    TempDir dir;
    write_text(dir / "src" / "a.txt", "new a\n");
    write_text(dir / "src" / "d" / "b.txt", "new b\n");
    fs::create_directories(dir / "src" / "e");
    ASSERT_EQ(vezpack({"sfx", "-q", "p.sfx", "-C", "src", "."}, dir.path()).status, 0);
    for (const char* side : {"stub", "ours"}) {
        write_text(dir / side / "outside" / "x.txt", "outside\n");
        fs::create_directories(dir / side / "target");
        c.prepare(dir / side);
        // The files made here alike have one time on both sides.
        for (const auto& entry : fs::recursive_directory_iterator(dir / side))
            if (entry.is_regular_file() && !entry.is_symlink()) {
                struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
                utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
            }
    }
    std::vector<std::string> stub_arguments = c.switches;
    stub_arguments.push_back("target/");
    RunResult stub = run_program(dir / "p.sfx", stub_arguments, dir / "stub");
    std::vector<std::string> our_arguments{"extract"};
    our_arguments.insert(our_arguments.end(), c.switches.begin(), c.switches.end());
    our_arguments.insert(our_arguments.end(), {(dir / "p.sfx").string(), "target"});
    RunResult ours = vezpack(our_arguments, dir / "ours");
    EXPECT_EQ(stub.status, c.status) << stub.output;
    EXPECT_EQ(ours.status, c.status) << ours.errors;
    EXPECT_NE(ours.errors.find(c.message), std::string::npos) << ours.errors;
    EXPECT_EQ(state_of(dir / "ours"), state_of(dir / "stub"));
    EXPECT_EQ(read_text(dir / "ours" / "outside" / "x.txt"), "outside\n");
    const fs::path a_txt = dir / "ours" / "target" / "a.txt";
    EXPECT_EQ(fs::is_symlink(a_txt) ? "<link " + fs::read_symlink(a_txt).string() + ">" : read_text(a_txt), c.a_txt);
    EXPECT_FALSE(has_temporary_files(dir / "ours"));
}

void old_file(const fs::path& d) { write_text(d / "target" / "a.txt", "old a\n"); }

INSTANTIATE_TEST_SUITE_P(
    Policy, ExistingFiles,
    testing::Values(
        PolicyCase{"kept", old_file, {}, 1, "vezpack: target/a.txt: exists, skipped (-o replaces it)\n", "old a\n"},
        PolicyCase{"kept_and_not_counted", old_file, {"-n"}, 0, "target/a.txt: exists, skipped", "old a\n"},
        PolicyCase{"replaced", old_file, {"-o"}, 0, "", "new a\n"},
        PolicyCase{"read_only_kept",
                   [](const fs::path& d) {
                       old_file(d);
                       chmod((d / "target" / "a.txt").c_str(), 0444);
                   },
                   {"-o"},
                   2,
                   "vezpack: target/a.txt: read-only file, not replaced\n",
                   "old a\n"},
        PolicyCase{"link_kept",
                   [](const fs::path& d) { fs::create_symlink("../outside/x.txt", d / "target" / "a.txt"); },
                   {},
                   1,
                   "target/a.txt: exists, skipped",
                   "<link ../outside/x.txt>"},
        PolicyCase{"link_replaced_not_followed",
                   [](const fs::path& d) { fs::create_symlink("../outside/x.txt", d / "target" / "a.txt"); },
                   {"-o"},
                   0,
                   "",
                   "new a\n"},
        PolicyCase{"linked_directory_not_entered",
                   [](const fs::path& d) { fs::create_directory_symlink("../outside", d / "target" / "d"); },
                   {"-o"},
                   2,
                   "vezpack: target/d/b.txt: a file or link named d stands where a directory should be, not "
                   "extracted\n",
                   "new a\n"},
        PolicyCase{"file_in_place_of_a_directory",
                   [](const fs::path& d) { write_text(d / "target" / "e", "a file\n"); },
                   {"-o"},
                   2,
                   "vezpack: target/e: a file of that name stands where the directory should be\n",
                   "new a\n"}),
    [](const testing::TestParamInfo<PolicyCase>& info) { return info.param.what; });

// Unsafe names are refused by both; the safe entries around them come out.
TEST(ExtractRefuses, UnsafeNamesAsTheStubDoes) {
    TempDir dir;
    pack::ArchiveWriter writer;
    const std::vector<std::string> unsafe{"../evil.txt", "/abs.txt", "c:drive.txt", "ok\\..\\..\\up.txt",
                                          "a/../../up2.txt"};
    writer.add_file("good.txt", bytes_of("good\n"));
    for (const std::string& name : unsafe) writer.add_file(name, bytes_of("evil\n"));
    writer.add_file("z.txt", bytes_of("z\n"));
    write_sfx(dir / "u.sfx", writer.finish());
    fs::create_directories(dir / "stub" / "in");
    fs::create_directories(dir / "ours" / "in");
    RunResult stub = run_program(dir / "u.sfx", {}, dir / "stub" / "in");
    RunResult ours = vezpack({"x", (dir / "u.sfx").string()}, dir / "ours" / "in");
    EXPECT_EQ(stub.status, 2);
    EXPECT_EQ(ours.status, 2);
    for (std::string name : unsafe) {
        std::replace(name.begin(), name.end(), '/', '\\');  // as the writer stores it
        EXPECT_NE(ours.errors.find("vezpack: " + name + ": unsafe name"), std::string::npos) << ours.errors;
    }
    EXPECT_EQ(tree_of(dir / "ours"), (Files{{"in", "<dir>"}, {"in/good.txt", "good\n"}, {"in/z.txt", "z\n"}}));
    EXPECT_EQ(tree_of(dir / "ours"), tree_of(dir / "stub"));
}

// A damaged archive or entry, or no archive at all: status 2, a message naming the archive, and
// nothing half-written. A damaged header stops everything before anything is written; an entry
// whose data fails is left out (where the stub would leave the damaged file) and the others come.
TEST(ExtractRefuses, BadInputWithAMessageAndNothingHalfWritten) {
    TempDir dir;
    write_text(dir / "src" / "a.txt", text_of_size(30000, 4));
    write_text(dir / "src" / "b.txt", "b\n");
    ASSERT_EQ(vezpack({"create", "-q", "good.vez", "-C", "src", "."}, dir.path()).status, 0);
    const pack::Bytes good = pack::read_file((dir / "good.vez").string());
    const std::string text(good.begin(), good.end());
    struct Case {
        const char* what;
        std::function<void(pack::Bytes&)> damage;
        const char* message;
        Files left;
    };
    const Case cases[] = {
        {"b's header", [&](pack::Bytes& b) { b[text.rfind("b.txt")] = 'c'; }, "header CRC mismatch", {}},
        {"a's data", [&](pack::Bytes& b) { b[text.rfind("a.txt") + 100] ^= 0x55; }, "\"a.txt\": ", {{"b.txt", "b\n"}}},
        {"cut short", [&](pack::Bytes& b) { b.resize(b.size() - 10); }, "", {}},
        {"no archive", [](pack::Bytes& b) { b.assign(100, 'x'); }, "no archive found", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir run;
        pack::Bytes bytes = good;
        c.damage(bytes);
        pack::write_file((run / "bad.vez").string(), bytes);
        RunResult ours = vezpack({"extract", "bad.vez", "out"}, run.path());
        EXPECT_EQ(ours.status, 2);
        EXPECT_NE(ours.errors.find(std::string("vezpack: bad.vez: ") + c.message), std::string::npos) << ours.errors;
        Files left = fs::exists(run / "out") ? tree_of(run / "out") : Files{};
        EXPECT_EQ(left, c.left);
    }
    RunResult missing = vezpack({"extract", "nothing.vez", "out"}, dir.path());
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.errors, "vezpack: nothing.vez: cannot open: No such file or directory\n");
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// A full disk (here a file size limit): the run ends with status 2 and the file's name, the file
// being written is gone, and a file it was to replace is as it was.
TEST(ExtractRefuses, AFullDiskLeavesNothingHalfWritten) {
    TempDir dir;
    write_text(dir / "src" / "big.txt", text_of_size(300000, 7));
    write_text(dir / "src" / "new.txt", text_of_size(200000, 8));
    ASSERT_EQ(vezpack({"create", "-q", "-0", "a.vez", "-C", "src", "."}, dir.path()).status, 0);
    write_text(dir / "out" / "big.txt", "old\n");
    RunResult run = run_program(VEZPACK, {"x", "-o", "a.vez", "out"}, dir.path(), -1, 100000);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.errors, "vezpack: out/big.txt: cannot write (nothing was left of it): File too large\n");
    EXPECT_EQ(tree_of(dir / "out"), (Files{{"big.txt", "old\n"}}));
    fs::remove(dir / "out" / "big.txt");
    run = run_program(VEZPACK, {"x", "a.vez", "out"}, dir.path(), -1, 100000);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(tree_of(dir / "out").empty());
}

// ---------------------------------------------------------------------------------------------
// What the user sees.

// A run with standard output and standard error on a terminal: everything the terminal got.
RunResult run_on_terminal(const std::vector<std::string>& arguments, const fs::path& cwd) {
    RunResult result;
    int master = -1;
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = 100;
    pid_t child = forkpty(&master, nullptr, nullptr, &size);
    if (child < 0) return result;
    if (child == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        std::vector<char*> argv{const_cast<char*>(VEZPACK.c_str())};
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    char buffer[4096];
    for (;;) {
        struct pollfd p {
            master, POLLIN, 0
        };
        if (poll(&p, 1, 120000) <= 0) break;
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the child has gone
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(master);
    int status = 0;
    waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(Terminal, ProgressIsRedrawnInOneLineAndOnlyTheSummaryStays) {
    TempDir dir;
    // One large file at the slowest level on one thread: most of a second of work or more.
    write_text(dir / "src" / "big.txt", text_of_size(4000000, 5));
    RunResult packed = run_on_terminal({"sfx", "-9", "-j", "1", "big.sfx", "-C", "src", "."}, dir.path());
    ASSERT_EQ(packed.status, 0) << packed.output;
    // Frames within the one file, each from the left margin, erasing the rest of the line.
    EXPECT_GE(count_of(packed.output, " of 4.0 MB  "), 2u) << packed.output;
    EXPECT_TRUE(packed.output.starts_with("\r")) << packed.output;
    EXPECT_EQ(count_of(packed.output, "\n"), 1u) << packed.output;
    const std::string summary = "big.sfx: 1 file, 0 directories, 4000000 bytes -> ";
    const std::size_t last_clear = packed.output.rfind("\r\033[K");
    ASSERT_NE(last_clear, std::string::npos);
    EXPECT_TRUE(packed.output.substr(last_clear + 4).starts_with(summary)) << packed.output;
    EXPECT_TRUE(packed.output.ends_with("bytes written\r\n")) << packed.output;

    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"test", "big.sfx"}, std::vector<std::string>{"extract", "big.sfx", "out"}}) {
        SCOPED_TRACE(command[0]);
        RunResult run = run_on_terminal(command, dir.path());
        EXPECT_EQ(run.status, 0) << run.output;
        // Decoding is fast: a frame at the start at least, then cleared.
        EXPECT_TRUE(run.output.starts_with("\r")) << run.output;
        EXPECT_NE(run.output.find(" of 4.0 MB  "), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("\r\033[K"), std::string::npos) << run.output;
        EXPECT_TRUE(run.output.ends_with(command[0] == "test" ? "No errors in 1 entries of big.sfx\r\n"
                                                              : "extracted into out\r\n"))
            << run.output;
    }
}

TEST(Terminal, NoProgressWithQuietOrWithoutATerminal) {
    TempDir dir;
    write_text(dir / "src" / "big.txt", text_of_size(1000000, 6));
    RunResult quiet = run_on_terminal({"sfx", "-q", "q.sfx", "-C", "src", "."}, dir.path());
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.output, "");
    RunResult quiet_extract = run_on_terminal({"x", "-q", "q.sfx", "out"}, dir.path());
    EXPECT_EQ(quiet_extract.status, 0);
    EXPECT_EQ(quiet_extract.output, "");
    RunResult piped = vezpack({"sfx", "p.sfx", "-C", "src", "."}, dir.path());
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.errors, "");
    EXPECT_EQ(piped.output.find('\r'), std::string::npos);
    EXPECT_TRUE(piped.output.starts_with("p.sfx: 1 file, 0 directories, 1000000 bytes -> ")) << piped.output;
}

// One ratio everywhere, the space saved over the entries' data: a tiny file saves nothing
// (the stub does not count against it), an empty input has nothing to save.
TEST(Report, TheRatioIsTheSpaceSavedInTheSummaryAndTheList) {
    TempDir dir;
    write_text(dir / "tiny" / "t.txt", "t\n");
    fs::create_directories(dir / "empty" / "nothing");
    write_text(dir / "text" / "a.txt", std::string(10000, 'a'));
    struct Case {
        const char* tree;
        const char* summary;
        const char* total;  // the list's last line, up to the entry count
    };
    const Case cases[] = {
        {"tiny", "s.sfx: 1 file, 0 directories, 2 bytes -> 2 (0% saved); ", "         2                  2    0%"},
        {"empty", "s.sfx: 0 files, 1 directory, 0 bytes -> 0 (no data); ", "         0                  0     -"},
        {"text", "s.sfx: 1 file, 0 directories, 10000 bytes -> ", "     10000                 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tree);
        TempDir run;
        RunResult packed = vezpack({"sfx", "s.sfx", "-C", (dir / c.tree).string(), "."}, run.path());
        EXPECT_EQ(packed.status, 0);
        EXPECT_TRUE(packed.output.starts_with(c.summary)) << packed.output;
        RunResult list = vezpack({"list", "s.sfx"}, run.path());
        EXPECT_NE(list.output.find(std::string("\n") + c.total), std::string::npos) << list.output;
    }
    // 10000 bytes of one letter: 99% saved in the summary, the entry's row and the total.
    TempDir run;
    RunResult packed = vezpack({"sfx", "s.sfx", "-C", (dir / "text").string(), "."}, run.path());
    EXPECT_NE(packed.output.find(" (99% saved); "), std::string::npos) << packed.output;
    RunResult list = vezpack({"list", "s.sfx"}, run.path());
    EXPECT_EQ(count_of(list.output, "   99%  "), 2u) << list.output;
}

TEST(Report, VersionAndMessagesOfOneForm) {
    TempDir dir;
    RunResult version = vezpack({"--version"}, dir.path());
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.output.starts_with("vezpack ")) << version.output;
    EXPECT_EQ(vezpack({"list", "--version"}, dir.path()).output, version.output);
    write_text(dir / "plain.txt", "not an archive\n");
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* errors;
    };
    const Case cases[] = {
        {{"list", "nonexistent.sfx"}, 2, "vezpack: nonexistent.sfx: cannot open: No such file or directory\n"},
        {{"test", "nonexistent.sfx"}, 2, "vezpack: nonexistent.sfx: cannot open: No such file or directory\n"},
        {{"list", "."}, 2, "vezpack: .: not a regular file\n"},
        {{"list", "plain.txt"}, 2, "vezpack: plain.txt: no archive found\n"},
        {{"sfx", "o.sfx", "missing"}, 2, "vezpack: ./missing: No such file or directory\n"},
        {{"sfx", "--stub", "nostub", "o.sfx", "plain.txt"},
         2,
         "vezpack: nostub: cannot open: No such file or directory (give a stub with --stub)\n"},
        {{"sfx", "--comment-file", "nofile", "o.sfx", "plain.txt"},
         2,
         "vezpack: nofile: cannot open: No such file or directory\n"},
        {{"list", "-y", "a.sfx"}, 2, "vezpack: -y: unknown option\nTry 'vezpack --help'.\n"},
        {{"frobnicate", "a.sfx"}, 2, "vezpack: frobnicate: unknown command\nTry 'vezpack --help'.\n"},
        {{"list", "-o", "a.sfx"}, 2, "vezpack: -o and -n: belong to the extract command\nTry 'vezpack --help'.\n"},
        {{"x", "a.sfx", "one", "two"},
         2,
         "vezpack: two: extract takes the archive and one directory\nTry 'vezpack --help'.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
        RunResult run = vezpack(c.arguments, dir.path());
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.errors, c.errors);
    }
}

}  // namespace
}  // namespace vez::test
