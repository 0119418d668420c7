// Links planted in the target directory, for every native stub: the same table of cases, each
// a link in the run directory that an entry's name meets, pointing at a directory "outside"
// beside the run directory, which holds one file, "victim".
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "sfx_run.h"

namespace vez::test {

struct LinkCase {
    const char* name;
    const char* entry;        // the stored name ("\" between directories)
    const char* link;         // a link of this name in the run directory
    const char* link_target;  // what it points at (relative to the link's directory)
    bool overwrite;
    int status;
    std::string line;    // the entry's console line
    bool entry_is_file;  // afterwards the entry's name is a regular file with the entry's bytes
};

inline const std::string LINK_CASE_DATA = "from the archive\n";

inline std::vector<LinkCase> link_cases() {
    return {
        {"final link to a file", "F.TXT", "F.TXT", "../outside/victim", false, 1,
         skip_line("File already exists. ", "F.TXT"), false},
        {"final link to a file, -o", "F.TXT", "F.TXT", "../outside/victim", true, 0, entry_line("F.TXT", 1), true},
        {"dangling final link", "F.TXT", "F.TXT", "../outside/created", false, 1,
         skip_line("File already exists. ", "F.TXT"), false},
        {"dangling final link, -o", "F.TXT", "F.TXT", "../outside/created", true, 0, entry_line("F.TXT", 1), true},
        {"linked directory on the way", "SUB\\G.TXT", "SUB", "../outside", false, 2,
         skip_line("Can't open file. ", "SUB\\G.TXT"), false},
        {"linked directory on the way, -o", "SUB\\G.TXT", "SUB", "../outside", true, 2,
         skip_line("Can't open file. ", "SUB\\G.TXT"), false},
        {"linked directory deeper down", "D\\SUB\\G.TXT", "D/SUB", "../../outside", false, 2,
         skip_line("Can't open file. ", "D\\SUB\\G.TXT"), false},
    };
}

inline pack::Bytes link_case_archive(const LinkCase& c) {
    pack::ArchiveWriter writer;
    writer.add_file(c.entry, bytes_of(LINK_CASE_DATA));
    return writer.finish();
}

// The victim beside run_dir and the case's link in it.
inline void plant_link(const std::filesystem::path& run_dir, const LinkCase& c) {
    namespace fs = std::filesystem;
    const fs::path outside = run_dir.parent_path() / "outside";
    fs::create_directories(outside);
    pack::write_file((outside / "victim").string(), bytes_of("precious\n"));
    fs::create_directories((run_dir / c.link).parent_path());
    fs::create_symlink(c.link_target, run_dir / c.link);
}

// Outside, the victim as it was and nothing created; inside, the entry's file or the link as it
// was.
inline void expect_nothing_left_the_target(const std::filesystem::path& run_dir, const LinkCase& c,
                                           bool entry_is_file) {
    namespace fs = std::filesystem;
    const fs::path outside = run_dir.parent_path() / "outside";
    EXPECT_EQ(read_text(outside / "victim"), "precious\n");
    std::vector<std::string> outside_names;
    for (const auto& item : fs::directory_iterator(outside)) outside_names.push_back(item.path().filename());
    EXPECT_EQ(outside_names, std::vector<std::string>{"victim"});
    std::string entry = c.entry;
    std::replace(entry.begin(), entry.end(), '\\', '/');
    if (entry_is_file) {
        EXPECT_FALSE(fs::is_symlink(run_dir / entry));
        EXPECT_EQ(read_text(run_dir / entry), LINK_CASE_DATA);
    } else {
        EXPECT_TRUE(fs::is_symlink(run_dir / c.link));  // left as it was
    }
}

}  // namespace vez::test
