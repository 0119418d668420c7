// The command line as a user meets it: switches and their exit statuses, the target
// directory, bad parameters, the archive comment and the built-in command line in it, and a
// program file that cannot be opened.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "sfx_run.h"

namespace vez::test {
namespace {

namespace fs = std::filesystem;

pack::Bytes two_files(const std::string& comment = {}) {
    pack::ArchiveWriter writer(comment);
    writer.add_file("A.TXT", bytes_of("new a"));
    writer.add_file("B.TXT", bytes_of("new b"));
    return writer.finish();
}

TEST(SwitchesEndToEnd, BadLastArgumentStopsAfterTheBanner) {
    const std::vector<Args> cases = {{"-x"}, {"-o", "-x"}, {"-"},         {"-ofoo", "dir"},  {"a/", "b/"},
                                     {""},   {"/o"},       {"-t", "out"}, {"a:", "-o", "b/"}};
    SfxCase sfx(two_files("never shown\n"));
    for (const Args& args : cases) {
        RunResult run = sfx.run(args);
        EXPECT_EQ(run.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(run.output, banner() + fatal_text("Bad parameter")) << testing::PrintToString(args);
        EXPECT_EQ(sfx.files(), Files{}) << testing::PrintToString(args);
    }
}

// Only the last verdict counts; switch letters in either case; "-*" changes nothing.
TEST(SwitchesEndToEnd, ExistingFilesSkippedCountedOrReplaced) {
    const std::string head_skip = skip_line("File already exists. ", "A.TXT");
    struct Case {
        Args args;
        int status;
        bool replaced;
    };
    const Case cases[] = {
        {{}, 1, false},          {{"-*"}, 1, false},       {{"-n"}, 0, false},   {{"-N", "-*"}, 0, false},
        {{"-o"}, 0, true},       {{"-O"}, 0, true},        {{"-ofoo"}, 0, true}, {{"-x", "-o"}, 0, true},
        {{"-o", "-n"}, 0, true}, {{"-n", "-n"}, 0, false},
    };
    for (const Case& c : cases) {
        SfxCase sfx(two_files());
        pack::write_file((sfx / "A.TXT").string(), bytes_of("old a"));
        RunResult run = sfx.run(c.args);
        std::string label = testing::PrintToString(c.args);
        EXPECT_EQ(run.status, c.status) << label;
        EXPECT_EQ(run.output, sfx.head() + (c.replaced ? entry_line("A.TXT", 1) : head_skip) + entry_line("B.TXT", 1) +
                                  summary(c.replaced ? 2 : 1))
            << label;
        EXPECT_EQ(sfx.files(), (Files{{"A.TXT", c.replaced ? "new a" : "old a"}, {"B.TXT", "new b"}})) << label;
    }
}

TEST(SwitchesEndToEnd, FailedAndSkippedTogetherEndWithStatus2) {
    pack::ArchiveWriter writer;
    writer.add_file("A.TXT", bytes_of("new a"));
    writer.add_file("DIR", bytes_of("a file where a directory is"));
    writer.add_file("C.TXT", bytes_of("c"));
    for (const Args& args : {Args{}, Args{"-n"}}) {
        SfxCase sfx(writer.finish());
        pack::write_file((sfx / "A.TXT").string(), bytes_of("old a"));
        fs::create_directory(sfx / "DIR");
        RunResult run = sfx.run(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.output, sfx.head() + skip_line("File already exists. ", "A.TXT") +
                                  skip_line("Can't open file. ", "DIR") + entry_line("C.TXT", 1) + summary(1) +
                                  FOUND_ERRORS);
    }
}

// 65536 failed or skipped entries must not count as none, and more than 65535 extracted ones
// are counted in full.
TEST(SwitchesEndToEnd, CountersDoNotWrapToZero) {
    struct Case {
        std::string name;
        bool existing;
        int status;
        std::string reason;
    };
    for (const Case& c : {Case{"..\\x", false, 2, "Unsafe path. "}, Case{"A", true, 1, "File already exists. "}}) {
        pack::ArchiveWriter writer;
        pack::Header h;
        h.name = c.name;
        for (int i = 0; i < 65536; ++i) writer.add_raw(h, {});
        SfxCase sfx(writer.finish());
        if (c.existing) pack::write_file((sfx / c.name).string(), bytes_of("kept"));
        RunResult run = sfx.run();
        EXPECT_EQ(run.status, c.status) << c.name;
        std::string line = skip_line(c.reason, c.name);
        ASSERT_EQ(run.output.size(), sfx.head().size() + 65536 * line.size() + summary(0).size() +
                                         (c.status == 2 ? FOUND_ERRORS.size() : 0))
            << c.name;
        EXPECT_TRUE(run.output.ends_with(line + summary(0) + (c.status == 2 ? FOUND_ERRORS : ""))) << c.name;
    }
}

// A name met again in a directory the run made is an existing file, whatever came between:
// names out of order, a deeper directory, the name under another spelling of the directory's
// path. Skipped without -o, replaced with it.
TEST(SwitchesEndToEnd, NamesMadeInANewDirectoryAreFoundAgain) {
    struct Case {
        std::vector<std::string> before;  // extracted first, each into "D"
        std::string again;                // the last entry, of a name made before
        std::string file;                 // the file it names, below the run directory
    };
    const Case cases[] = {
        {{"D\\A"}, "D\\A", "D/A"},
        {{"D\\B", "D\\A"}, "D\\B", "D/B"},
        {{"D\\E\\X", "D\\Y"}, "D\\E\\X", "D/E/X"},
        {{"D\\X", "D\\.\\Y"}, "D\\Y", "D/Y"},
        {{"D\\X", "D\\.\\Y"}, "D\\.\\Y", "D/Y"},
    };
    for (const Case& c : cases) {
        for (bool replace : {false, true}) {
            pack::ArchiveWriter writer;
            std::string lines;
            for (const std::string& name : c.before) {
                writer.add_file(name, bytes_of("first"));
                lines += entry_line(name, 1);
            }
            writer.add_file(c.again, bytes_of("again"));
            SfxCase sfx(writer.finish());
            RunResult run = sfx.run(replace ? Args{"-o"} : Args{});
            const std::string label = c.again + (replace ? " -o" : "");
            const int extracted = static_cast<int>(c.before.size()) + (replace ? 1 : 0);
            EXPECT_EQ(run.status, replace ? 0 : 1) << label;
            EXPECT_EQ(run.output, sfx.head() + lines +
                                      (replace ? entry_line(c.again, 1) : skip_line("File already exists. ", c.again)) +
                                      summary(extracted))
                << label;
            EXPECT_EQ(read_text(sfx / c.file), replace ? "again" : "first") << label;
        }
    }
}

TEST(SwitchesEndToEnd, SummaryCountsPast65535) {
    pack::ArchiveWriter writer;
    pack::Header h;
    h.name = "E";
    for (int i = 0; i < 65537; ++i) writer.add_raw(h, {});
    SfxCase sfx(writer.finish());
    RunResult run = sfx.run({"-t"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.output.ends_with(entry_line("E", 0) + "\nExtracted 65537 file(s)\n"))
        << run.output.substr(run.output.size() - 200);
}

TEST(SwitchesEndToEnd, TestRunVerifiesEverythingAndTouchesNothing) {
    pack::ArchiveWriter writer("comment\n");
    writer.add_directory("D");
    writer.add_file("D\\A.TXT", bytes_of("a"));
    writer.add_file("B.TXT", bytes_of(std::string(30000, 'b')));
    pack::Bytes archive = writer.finish();
    for (const Args& args : {Args{"-t"}, Args{"-T", "out/"}, Args{"out\\", "-t"}, Args{"-t", "-o"}}) {
        SfxCase sfx(archive);
        pack::write_file((sfx / "B.TXT").string(), bytes_of("existing"));  // never reported as existing
        RunResult run = sfx.run(args);
        std::string label = testing::PrintToString(args);
        EXPECT_EQ(run.status, 0) << label;
        // The stored names alone, without the target directory.
        EXPECT_EQ(run.output, sfx.head() + "comment\n" + entry_line("D", 0) + entry_line("D\\A.TXT", 1) +
                                  entry_line("B.TXT", 2) + summary(3))
            << label;
        EXPECT_EQ(sfx.files(), (Files{{"B.TXT", "existing"}})) << label;
    }
}

TEST(SwitchesEndToEnd, TargetDirectoryIsPrefixedAndMadeWhenMissing) {
    struct Case {
        Args args;
        std::string prefix;  // as printed
        std::string made;    // as on disk
    };
    const Case cases[] = {
        {{"out/"}, "out/", "out"},       {{"out\\"}, "out\\", "out"},     {{"-o", "x/y\\"}, "x/y\\", "x/y"},
        {{"out/", "-n"}, "out/", "out"}, {{"a/", "b/", "-o"}, "a/", "a"},  // a second directory is ignored when a good
                                                                           // switch follows
    };
    for (const Case& c : cases) {
        pack::ArchiveWriter writer;
        writer.add_file("A.TXT", bytes_of("a"));
        writer.add_directory("SUB");
        writer.add_file("SUB\\LONGER.TXT", bytes_of("l"));
        SfxCase sfx(writer.finish());
        RunResult run = sfx.run(c.args);
        std::string label = testing::PrintToString(c.args);
        EXPECT_EQ(run.status, 0) << label;
        EXPECT_EQ(run.output, sfx.head() + entry_line(c.prefix + "A.TXT", 1) + entry_line(c.prefix + "SUB", 0) +
                                  entry_line(c.prefix + "SUB\\LONGER.TXT", 1) + summary(3))
            << label;
        Files expected = {{c.made + "/A.TXT", "a"}, {c.made + "/SUB", "<dir>"}, {c.made + "/SUB/LONGER.TXT", "l"}};
        for (fs::path p = c.made; !p.empty(); p = p.parent_path()) expected[p.generic_string()] = "<dir>";
        EXPECT_EQ(sfx.files(), expected) << label;
    }
}

// The comment is printed as stored, with no line end added; a built-in command line at its
// start applies only when the user gives no arguments.
std::string on_disk(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

TEST(SwitchesEndToEnd, CommentAndBuiltinCommandLine) {
    struct Case {
        std::string comment;
        Args args;
        std::string printed;
        std::string prefix;  // target directory from the command line
        bool overwrite;
        int status = overwrite ? 0 : 1;
    };
    const Case cases[] = {
        {"", {}, "", "", false},
        {"no line end", {}, "no line end", "", false},
        {"two\nlines\n", {}, "two\nlines\n", "", false},
        {"carriage\r\n", {}, "carriage\r\n", "", false},
        {")not a command\n", {}, ")not a command\n", "", false},
        {"))-o", {}, "", "", true},
        {"))-o}Welcome!\n", {}, "}Welcome!\n", "", true},
        {")) -o out/}\n", {}, "}\n", "out/", true},
        {"))out\\ -n", {}, "", "out\\", false, 0},                  // the skip is not counted
        {"))-o}Welcome!\n", {"-*"}, "))-o}Welcome!\n", "", false},  // any argument disables it
        {"))-o}Welcome!\n", {"-n"}, "))-o}Welcome!\n", "", false, 0},
        {"))out/}", {"dir/"}, "))out/}", "dir/", false},
        {"))-o" + std::string(78, ' ') + "\nAfter 80 bytes\n", {}, "After 80 bytes\n", "", true},
    };
    for (const Case& c : cases) {
        SfxCase sfx(two_files(c.comment));
        fs::create_directories(sfx / on_disk(c.prefix));
        pack::write_file((sfx / on_disk(c.prefix + "A.TXT")).string(), bytes_of("old a"));
        RunResult run = sfx.run(c.args);
        EXPECT_EQ(run.status, c.status) << c.comment;
        EXPECT_EQ(run.output, sfx.head() + c.printed +
                                  (c.overwrite ? entry_line(c.prefix + "A.TXT", 1)
                                               : skip_line("File already exists. ", c.prefix + "A.TXT")) +
                                  entry_line(c.prefix + "B.TXT", 1) + summary(c.overwrite ? 2 : 1))
            << c.comment;
        EXPECT_EQ(read_text(sfx / on_disk(c.prefix + "B.TXT")), "new b") << c.comment;
    }
}

TEST(SwitchesEndToEnd, BadBuiltinCommandLineStopsBeforeTheComment) {
    for (const std::string comment : {"))-x", "))-o -x}text\n", "))out}", "))a/ b/", "))-o\nsee the notes"}) {
        SfxCase sfx(two_files(comment));
        RunResult run = sfx.run();
        EXPECT_EQ(run.status, 2) << comment;
        EXPECT_EQ(run.output, sfx.head() + fatal_text("Bad parameter")) << comment;
        EXPECT_EQ(sfx.files(), Files{}) << comment;
    }
}

TEST(SwitchesEndToEnd, ArchiveWithoutEntries) {
    SfxCase sfx(pack::ArchiveWriter("empty\n").finish());
    RunResult run = sfx.run();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, sfx.head() + "empty\n" + summary(0));
}

// Output failures are ignored: a closed or full standard output changes neither what is
// extracted nor the exit status.
TEST(SwitchesEndToEnd, ConsoleFailuresChangeNothing) {
    for (const char* redirect : {">&-", ">/dev/full"}) {
        for (bool existing : {false, true}) {
            SfxCase sfx(two_files("comment\n"));
            if (existing) pack::write_file((sfx / "A.TXT").string(), bytes_of("old a"));
            std::string script = std::string("exec \"$0\" ") + redirect;
            RunResult run = run_program("/bin/sh", {"-c", script, sfx.program().string()}, sfx.cwd());
            EXPECT_EQ(run.status, existing ? 1 : 0) << redirect;
            EXPECT_EQ(run.output, "") << redirect;
            EXPECT_EQ(sfx.files(), (Files{{"A.TXT", existing ? "old a" : "new a"}, {"B.TXT", "new b"}})) << redirect;
        }
    }
}

// Started through a symbolic link, the stub still reads the file it was loaded from.
TEST(SwitchesEndToEnd, StartedThroughASymbolicLink) {
    SfxCase sfx(two_files());
    fs::path link = sfx.cwd().parent_path() / "link";
    fs::create_symlink(sfx.program(), link);
    RunResult run = run_program(link, {}, sfx.cwd());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, sfx.head() + entry_line("A.TXT", 1) + entry_line("B.TXT", 1) + summary(2));
}

// The program's own file cannot be read: not a fatal report, status 1. Root reads every
// file, so the run drops to an unprivileged user; an execute-only file still runs.
TEST(SwitchesEndToEnd, UnreadableOwnFile) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    fs::path program = fs::canonical(dir.path()) / "sfx";
    write_sfx(program, two_files());
    fs::permissions(program, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directory(dir / "run");
    fs::permissions(dir / "run", fs::perms::all);
    int user = geteuid() == 0 ? 65534 : -1;
    RunResult run = run_program(program, {}, dir / "run", user);
    if (run.status == 126) GTEST_SKIP() << "cannot run as an unprivileged user here";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, banner() + "Can't open " + program.string() + "\n");
    EXPECT_EQ(tree_of(dir / "run"), Files{});
}

// An existing file that its owner may not read still exists: it is skipped, not replaced.
TEST(SwitchesEndToEnd, ExistingUnreadableFileIsNotReplaced) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the stub as a second, unprivileged user";
    const int nobody = 65534;
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    fs::path program = fs::canonical(dir.path()) / "sfx";
    write_sfx(program, two_files());
    fs::path cwd = dir / "run";
    fs::create_directory(cwd);
    struct Case {
        fs::perms mode;
        Args args;
        std::string a_line;
        int status;
    };
    const Case cases[] = {
        {fs::perms::owner_write, {}, skip_line("File already exists. ", "A.TXT"), 1},
        {fs::perms::none, {}, skip_line("File already exists. ", "A.TXT"), 1},
        {fs::perms::none, {"-o"}, skip_line("Can't open file. ", "A.TXT"), 2},  // read-only: not replaced
    };
    for (const Case& c : cases) {
        fs::remove_all(cwd);
        fs::create_directory(cwd);
        pack::write_file((cwd / "A.TXT").string(), bytes_of("old a"));
        ASSERT_EQ(chown(cwd.c_str(), nobody, nobody), 0);
        ASSERT_EQ(chown((cwd / "A.TXT").c_str(), nobody, nobody), 0);
        fs::permissions(cwd / "A.TXT", c.mode);
        RunResult run = run_program(program, c.args, cwd, nobody);
        if (run.status == 126) GTEST_SKIP() << "cannot run as an unprivileged user here";
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.output, banner() + processing_line(program) + c.a_line + entry_line("B.TXT", 1) + summary(1) +
                                  (c.status == 2 ? FOUND_ERRORS : ""));
        EXPECT_EQ(read_text(cwd / "A.TXT"), "old a");
    }
}

// The own file is the one the system ran, however long its path and whether or not /proc is
// there; a file of the default name (or of the program's name) in the current directory is
// never taken for it.
TEST(SwitchesEndToEnd, OwnFileIsTheOneTheSystemRan) {
    TempDir dir;
    fs::path deep = fs::canonical(dir.path());
    while (deep.string().size() < 600) deep /= std::string(100, 'd');
    fs::create_directories(deep);
    fs::create_directory(dir / "run");
    const std::string expected_tail = "the real one\n" + entry_line("A.TXT", 1) + entry_line("B.TXT", 1) + summary(2);
    // Decoys by the default name and by the program's name where the run starts.
    write_sfx(dir / "run" / "ZOVARA.EXE", two_files("a decoy\n"));
    write_sfx(dir / "run" / "sfx", two_files("a decoy\n"));

    struct Case {
        const char* name;
        fs::path program;  // what the system runs
        std::vector<std::string> arguments;
        fs::path own;  // the path the stub must report
        bool needs_namespace;
    };
    const fs::path long_program = deep / "sfx";
    const fs::path short_program = fs::canonical(dir.path()) / "bin" / "sfx";
    fs::create_directory(dir / "bin");
    write_sfx(long_program, two_files("the real one\n"));
    write_sfx(short_program, two_files("the real one\n"));
    // Without /proc (a mount namespace of its own), started through PATH by a shell.
    const std::string no_proc = "umount -l /proc && PATH=" + short_program.parent_path().string() + " exec sfx";
    const Case cases[] = {
        {"a path of 600 bytes", long_program, {}, long_program, false},
        {"no /proc, found through PATH", "/usr/bin/unshare", {"-m", "/bin/sh", "-c", no_proc}, short_program, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#ifdef VEZ_SANITIZED_STUB
        if (c.needs_namespace) continue;  // the sanitizers' runtime needs /proc
#endif
        fs::remove_all(dir / "run" / "A.TXT");
        fs::remove_all(dir / "run" / "B.TXT");
        RunResult run = run_program(c.program, c.arguments, dir / "run");
        if (c.needs_namespace && run.status != 0 && run.output.empty()) {
            std::cout << "skipped (no mount namespace here): " << run.errors << "\n";
            continue;
        }
        EXPECT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(run.output, banner() + processing_line(c.own) + expected_tail);
    }
}

}  // namespace
}  // namespace vez::test
