// Links planted in the target directory never take an entry out of it: a link of an entry's
// name counts as an existing file (with -o the link itself is replaced, never its target), and
// a link standing for a directory on the way below the target is not followed. The target
// directory itself, as given, is trusted: a link there is followed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "sfx_run.h"

namespace vez::test {
namespace {

namespace fs = std::filesystem;

struct LinkCase {
    const char* name;
    const char* entry;        // the stored name ("\" between directories)
    const char* link;         // a link of this name in the run directory
    const char* link_target;  // what it points at (relative to the run directory)
    bool overwrite;
    int status;
    std::string line;    // the entry's console line
    bool entry_is_file;  // afterwards the entry's name is a regular file with the entry's bytes
};

TEST(LinksEndToEnd, NoEntryLeavesTheTargetThroughALink) {
    const std::string data = "from the archive\n";
    const LinkCase cases[] = {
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
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        pack::ArchiveWriter writer;
        writer.add_file(c.entry, bytes_of(data));
        SfxCase sfx(writer.finish());
        const fs::path outside = sfx.cwd().parent_path() / "outside";
        fs::create_directories(outside);
        pack::write_file((outside / "victim").string(), bytes_of("precious\n"));
        fs::create_directories((sfx / c.link).parent_path());
        fs::create_symlink(c.link_target, sfx / c.link);

        RunResult run = sfx.run(c.overwrite ? std::vector<std::string>{"-o"} : std::vector<std::string>{});
        EXPECT_EQ(run.status, c.status) << run.output;
        const int extracted = c.status == 0 ? 1 : 0;
        EXPECT_EQ(run.output, sfx.head() + c.line + summary(extracted) + (c.status == 2 ? FOUND_ERRORS : ""));
        // Outside: the victim as it was, nothing created.
        EXPECT_EQ(read_text(outside / "victim"), "precious\n");
        std::vector<std::string> outside_names;
        for (const auto& item : fs::directory_iterator(outside)) outside_names.push_back(item.path().filename());
        EXPECT_EQ(outside_names, std::vector<std::string>{"victim"});
        std::string entry = c.entry;
        std::replace(entry.begin(), entry.end(), '\\', '/');
        if (c.entry_is_file) {
            EXPECT_FALSE(fs::is_symlink(sfx / entry));
            EXPECT_EQ(read_text(sfx / entry), data);
        } else {
            EXPECT_TRUE(fs::is_symlink(sfx / c.link));  // left as it was
        }
    }
}

TEST(LinksEndToEnd, ATargetDirectoryGivenAsALinkIsFollowed) {
    pack::ArchiveWriter writer;
    writer.add_file("SUB\\G.TXT", bytes_of("g\n"));
    SfxCase sfx(writer.finish());
    fs::create_directory(sfx / "real");
    fs::create_symlink("real", sfx / "T");
    RunResult run = sfx.run({"T/"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(read_text(sfx / "real" / "SUB" / "G.TXT"), "g\n");
}

}  // namespace
}  // namespace vez::test
