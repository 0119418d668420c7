// Output paths: which directories the walk along an entry's path makes, and which stored
// names are refused because they would leave the target directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "archive/reader.h"
#include "extract/extract.h"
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
        {"A\\B", true, {}, "", {"A", "A/B"}},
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

        entry_header = EntryHeader{};
        entry_header.file_type = c.directory_entry ? FILE_TYPE_DIRECTORY : 0;
        {
            WorkingDirectory in(dir / c.cwd);
            make_directories(path.c_str());
        }
        EXPECT_EQ(tree_of(dir.path()), expected) << c.path << (c.directory_entry ? " (directory)" : " (file)");
    }
}

TEST(NextSeparator, FindsTheNextSeparatorOrTheEndOfADirectoryEntry) {
    const char path[] = "AB\\C";
    entry_header = EntryHeader{};
    EXPECT_EQ(next_separator(path), path + 2);
    EXPECT_EQ(next_separator(path + 2), path + 2);
    EXPECT_EQ(next_separator(path + 3), nullptr);
    EXPECT_EQ(next_separator(path + 4), nullptr);
    entry_header.file_type = FILE_TYPE_DIRECTORY;
    EXPECT_EQ(next_separator(path + 3), path + 4);  // the whole path is one more prefix
    EXPECT_EQ(next_separator(path + 4), nullptr);   // but an empty rest is none
}

TEST(UnsafeName, RefusesNamesThatLeaveTheTarget) {
    for (const char* name : {"..\\x", "a\\..\\..\\x", "\\abs", "/abs", "C:x", "C:\\x", "a:b", "x:", "a\\b:c",
                             "a/../../x", "..", "a\\..", "a/..", "..\\", "../x", "\\", "/"})
        EXPECT_TRUE(is_unsafe_name(name)) << name;
    for (const char* name :
         {"x", "a\\b", "a/b", ".\\x", ".", "...", "..a", "a..", "a\\..b\\c", "a\\.\\b", "...\\x", "a\\b\\", "x.y", ""})
        EXPECT_FALSE(is_unsafe_name(name)) << name;
}

}  // namespace
}  // namespace vez::test
