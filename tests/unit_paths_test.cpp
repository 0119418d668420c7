// Output paths: which directories the walk along an entry's path makes, and which stored
// names are refused because they would leave the target directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "extract/extract.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "sfx_run.h"

namespace vez::test {
namespace {

namespace fs = std::filesystem;

// gtest runs every test in one process: the working directory is put back however a test ends.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const fs::path& path) : saved_(fs::current_path()) { fs::current_path(path); }
    ~WorkingDirectory() { fs::current_path(saved_); }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    fs::path saved_;
};

std::string with_backslashes(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

TEST(MakeDirectories, MakesEachMissingPrefixFromTheOutermostInward) {
    TempDir root;
    // The absolute case stays inside the temporary directory: every prefix above it exists.
    const std::string absolute = with_backslashes(fs::canonical(root.path()).string());
    struct Case {
        std::string path;
        bool directory_entry;
        std::vector<std::string> before;  // "name/" is a directory, "name" a file
        std::string cwd;                  // where the walk runs, relative to the root
        std::vector<std::string> made;    // directories that exist afterwards and not before
    };
    const Case cases[] = {
        {"A\\B\\C.TXT", false, {}, "", {"A", "A/B"}},
        {"C.TXT", false, {}, "", {}},
        {"A/B/C.TXT", false, {}, "", {"A", "A/B"}},  // "/" separates on this host too
        {"C:\\X\\Y.TXT", false, {}, "", {}},         // "C:" is passed over, never made; C:\X fails
        {"C:\\X\\Y.TXT", false, {"C:/"}, "", {"C:/X"}},
        {"C:X\\Y.TXT", false, {}, "", {"C:X"}},
        {absolute + "\\X\\Y.TXT", false, {}, "", {"X"}},
        {".\\X\\Y.TXT", false, {}, "", {"X"}},
        {"..\\X\\Y.TXT", false, {"run/"}, "run", {"X"}},
        {"..\\..\\X\\Y.TXT", false, {"a/", "a/b/"}, "a/b", {"X"}},
        {"OUT\\A\\B.TXT", false, {}, "", {"OUT", "OUT/A"}},
        {"A\\B\\C\\D.TXT", false, {"A/"}, "", {"A/B", "A/B/C"}},  // an existing directory is passed
        {"F\\X\\Y.TXT", false, {"F"}, "", {}},                    // a file stops the walk
        {"A\\F\\X\\Y.TXT", false, {"A/", "A/F"}, "", {}},
        {"A\\B", false, {}, "", {"A"}},        // a file's last component is never made
        {"A\\B", true, {}, "", {"A", "A/B"}},  // a directory's is
        {"A\\B\\", true, {}, "", {"A", "A/B"}},
        {"A", true, {}, "", {"A"}},
        {"A", true, {"A/"}, "", {}},
        {"C:", true, {}, "", {}},
        {"\\", true, {}, "", {}},
        {"", true, {}, "", {}},
        {"..\\", true, {"run/"}, "run", {}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        for (const std::string& name : c.before) {
            if (name.ends_with('/'))
                fs::create_directories(dir / name);
            else
                pack::write_file((dir / name).string(), bytes_of("f"));
        }
        std::map<std::string, std::string> expected = tree_of(dir.path());
        for (const std::string& name : c.made) expected[name] = "<dir>";
        std::string path = c.path;
        if (path.starts_with(absolute))
            path = with_backslashes(fs::canonical(dir.path()).string()) + path.substr(absolute.size());

        {
            WorkingDirectory in(dir / c.cwd);
            forget_directories();  // a walk from the path's start
            make_directories(path.c_str(), c.directory_entry);
        }
        EXPECT_EQ(tree_of(dir.path()), expected) << c.path << (c.directory_entry ? " (directory)" : " (file)");
    }
}

TEST(MakeDirectories, WalksThatFollowOneAnotherMakeWhatFreshWalksWould) {
    // One tree, one walk after the other as the entries of an archive come; a walk may start
    // below the directory the walk before found or made, but the tree must come out the same.
    struct Step {
        std::string path;
        bool directory_entry;
        std::vector<std::string> made;
    };
    const Step steps[] = {
        {"A\\B\\F1", false, {"A", "A/B"}}, {"A\\B\\F2", false, {}},
        {"A\\BC\\F3", false, {"A/BC"}},  // "A\\B" is a prefix of the text, not of the path
        {"A\\B\\C\\F4", false, {"A/B/C"}}, {"A\\B\\C", true, {}},
        {"A\\B\\C\\D", true, {"A/B/C/D"}}, {"A\\B", false, {}},
        {"E/F/G", false, {"E", "E/F"}},    {"E\\F\\H\\I", false, {"E/F/H"}},
        {"A\\X\\Y", false, {"A/X"}},
    };
    TempDir dir;
    WorkingDirectory in(dir.path());
    forget_directories();
    std::map<std::string, std::string> expected;
    for (const Step& step : steps) {
        for (const std::string& name : step.made) expected[name] = "<dir>";
        make_directories(step.path.c_str(), step.directory_entry);
        EXPECT_EQ(tree_of(dir.path()), expected) << step.path;
    }
}

TEST(UnsafeName, RefusesNamesThatLeaveTheTarget) {
    for (const char* name : {"..\\x", "a\\..\\..\\x", "\\abs", "/abs", "C:x", "C:\\x", "a:b", "x:", "a\\b:c",
                             "a/../../x", "..", "a\\..", "a/..", "..\\", "../x", "\\", "/"})
        EXPECT_TRUE(is_unsafe_name(name)) << name;
    for (const char* name :
         {"x", "a\\b", "a/b", ".\\x", ".", "...", "..a", "a..", "a\\..b\\c", "a\\.\\b", "...\\x", "a\\b\\", "x.y", ""})
        EXPECT_FALSE(is_unsafe_name(name)) << name;
}

// The names Windows and DOS give another meaning: devices, and trailing dots and blanks that
// the system drops.
TEST(ReservedComponent, RefusesDeviceNamesAndTrailingDotsAndBlanks) {
    for (const char* name :
         {"CON",  "con",  "Con",     "PRN",        "AUX",  "NUL",    "nul",      "COM1",     "com9",    "LPT1",
          "lpt9", "Lpt5", "CON.TXT", "nul.tar.gz", "AUX.", "COM1.x", "LPT2.log", "NUL .TXT", "CON  .x", "x.",
          "x ",   "...",  "..",      "a..",        "x. ",  "CON ",   "abc.def.", " "})
        EXPECT_TRUE(is_reserved_component(name, std::strlen(name))) << '"' << name << '"';
    for (const char* name : {"",      ".",     "CONS", "CO",   "CONX.TXT", "XCON",     "COM",  "COM0", "LPT0",
                             "COM10", "LPT",   "COMA", "NULL", "AUXI.TXT", "PRN_",     "x.y",  ".x",   " x",
                             "x .y",  "a.b.c", "C0N",  "c@n",  "COM1X",    "NUL_.TXT", ".CON", "CON_"})
        EXPECT_FALSE(is_reserved_component(name, std::strlen(name))) << '"' << name << '"';
    // Only length bytes count: what follows in memory is another component.
    EXPECT_TRUE(is_reserved_component("CON\\x", 3));
    EXPECT_TRUE(is_reserved_component("CONX", 3));
    EXPECT_FALSE(is_reserved_component("CON", 2));
    EXPECT_FALSE(is_reserved_component("x.\\y", 1));
    EXPECT_TRUE(is_reserved_component("x.\\y", 2));
}

// The POSIX host keeps every such name: it has no devices by name and keeps dots and blanks.
// (Windows and DOS refuse them; the end-to-end tests under wine show it.)
TEST(ReservedComponent, PosixHostKeepsThemAsNames) {
    ASSERT_FALSE(SYS_RESERVED_NAMES);
    for (const char* name : {"CON", "a\\nul.txt", "x.", "x ", "dir\\COM1\\y"})
        EXPECT_FALSE(is_unsafe_name(name)) << name;
}

// Below the target directory no link is followed, with openat2 and with the walk that stands
// in for it on kernels without it: a file is made through plain directories only, and a
// link of the file's own name is replaced itself. The target itself may be a link.
TEST(PathsBelowTheTarget, NoLinkIsFollowedWithOrWithoutOpenat2) {
    for (bool without : {false, true}) {
        SCOPED_TRACE(without ? "walk" : "openat2");
        TempDir root;
        const fs::path base = fs::canonical(root.path());
        fs::create_directories(base / "real" / "a" / "b");
        fs::create_directories(base / "outside");
        fs::create_symlink("real", base / "t");                          // the target, given as a link
        fs::create_symlink("../../outside", base / "real" / "a" / "l");  // a directory link below it
        fs::create_symlink("../outside/victim", base / "real" / "f");    // a dangling file link
        host::resolve_without_openat2(without);
        const std::string target = base.string() + "/t/";
        host::set_target(target.c_str());
        struct Case {
            const char* below;
            bool made;
        };
        const Case cases[] = {{"a/b/x", true},       {"a/./b/y", true},    {"a/l/x", false},
                              {"a/l/../b/z", false}, {"missing/x", false}, {"f", true}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.below);
            int handle = host::create_file((target + c.below).c_str(), 0);
            EXPECT_EQ(handle >= 0, c.made);
            if (handle >= 0) host::close_file(handle);
        }
        EXPECT_TRUE(fs::is_regular_file(base / "real" / "a" / "b" / "x"));
        EXPECT_FALSE(fs::is_symlink(base / "real" / "f"));  // replaced itself
        EXPECT_TRUE(fs::is_empty(base / "outside"));
        // A directory is made below the target, and not through a link.
        EXPECT_EQ(host::make_directory((target + "a/b/new").c_str()), 0);
        EXPECT_NE(host::make_directory((target + "a/l/new").c_str()), 0);
        EXPECT_TRUE(fs::is_empty(base / "outside"));
        host::set_target(nullptr);
        host::resolve_without_openat2(false);
    }
}

// The directories below the target that the host holds open between operations, in a tree
// that another process changes during the run, with openat2 and with the walk.
class HeldDirectories : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        base_ = fs::canonical(root_.path());
        fs::create_directories(base_ / "real");
        fs::create_directories(base_ / "outside");
        host::resolve_without_openat2(GetParam());
        target_ = (base_ / "real").string() + "/";
        host::set_target(target_.c_str());
    }
    void TearDown() override {
        host::set_target(nullptr);
        host::resolve_without_openat2(false);
    }
    // A new file below the target with the text, as the run makes one; false when it cannot.
    bool create(const std::string& below, const std::string& text = "run\n") {
        int handle = host::create_file((target_ + below).c_str(), 0);
        if (handle < 0) return false;
        host::write_file(handle, text.data(), static_cast<uint16_t>(text.size()));
        host::close_file(handle);
        return true;
    }
    bool make(const std::string& below) { return host::make_directory((target_ + below).c_str()) == 0; }
    int32_t attributes(const std::string& below) { return host::get_attributes((target_ + below).c_str()); }
    fs::path real(const std::string& below) const { return base_ / "real" / below; }

    TempDir root_;
    fs::path base_;
    std::string target_;
};

INSTANTIATE_TEST_SUITE_P(Resolving, HeldDirectories, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Walk" : "Openat2"; });

size_t open_descriptors() {
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// However many directories a run makes and writes in, only a few stay open, and none once
// the target is let go.
TEST_P(HeldDirectories, StayFewAndAreLetGo) {
    const size_t before = open_descriptors();
    for (int i = 0; i < 20; ++i) {
        const std::string dir = "d" + std::to_string(i);
        ASSERT_TRUE(make(dir));
        ASSERT_TRUE(make(dir + "/sub"));
        ASSERT_TRUE(create(dir + "/sub/x"));
        ASSERT_TRUE(create(dir + "/y"));
    }
    EXPECT_LE(open_descriptors(), before + 9);  // the target and eight below it
    host::set_target(nullptr);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(read_text(real("d19/sub/x")), "run\n");
}

// Directories held open are replaced, moved away and made links by another process: nothing
// is written outside the target, a directory made where a held one was is written in (not the
// one moved away), and a failed operation lets every held directory go, so that the next one
// finds each afresh.
TEST_P(HeldDirectories, ChangedDuringTheRunNothingLeavesTheTarget) {
    for (const char* dir : {"a", "b", "c", "c/d"}) ASSERT_TRUE(make(dir));
    for (const char* file : {"a/x", "b/x", "c/x", "c/d/x"}) ASSERT_TRUE(create(file));
    fs::remove_all(real("a"));
    fs::create_directory_symlink(base_ / "outside", real("a"));
    fs::rename(real("b"), real("b.old"));
    fs::create_directory(real("b"));
    fs::rename(real("c"), real("c.old"));
    // Nothing is at "c" now: made again, it and the new "c/d" are written in.
    ASSERT_TRUE(make("c"));
    EXPECT_TRUE(create("c/y"));
    ASSERT_TRUE(make("c/d"));
    EXPECT_TRUE(create("c/d/y"));
    EXPECT_TRUE(fs::exists(real("c/y")));
    EXPECT_TRUE(fs::exists(real("c/d/y")));
    // The removed "a" fails, and fails again through the link, which is not followed.
    EXPECT_FALSE(create("a/y"));
    EXPECT_FALSE(create("a/y"));
    // After that failure "b" is found afresh: the new one, not the one moved away.
    EXPECT_TRUE(create("b/y"));
    EXPECT_TRUE(fs::exists(real("b/y")));
    EXPECT_TRUE(fs::is_empty(base_ / "outside"));
    for (const char* old : {"b.old/y", "c.old/y", "c.old/d/y"}) EXPECT_FALSE(fs::exists(real(old))) << old;
}

// What the run knows of the names in each directory it made, several at a time: a name that
// matches none it created there, ASCII case aside, is taken for free without looking (also one
// before the greatest: names do not come in case-blind order), and one taken by another
// process since is not replaced; a name it created, also under another spelling of the
// directory's path, is there.
TEST_P(HeldDirectories, KnowTheNamesInEachDirectoryTheRunMade) {
    for (const char* dir : {"e", "e/sub", "f"}) ASSERT_TRUE(make(dir));
    for (const char* file : {"e/Y", "e/a", "f/a", "e/sub/x"}) ASSERT_TRUE(create(file));
    ASSERT_TRUE(create("./f/w"));
    for (const char* taken : {"e/c", "e/z", "f/z"}) {
        std::ofstream theirs(real(taken));
        theirs << "theirs\n";
    }
    EXPECT_LT(attributes("e/c"), 0);
    EXPECT_LT(attributes("e/z"), 0);
    EXPECT_EQ(attributes("e/a"), 0);
    EXPECT_EQ(attributes("e/Y"), 0);
    EXPECT_EQ(attributes("f/w"), 0);
    EXPECT_EQ(attributes("f/z"), 0);
    EXPECT_FALSE(create("e/c"));
    EXPECT_EQ(read_text(real("e/c")), "theirs\n");
}

}  // namespace
}  // namespace vez::test
