// Links planted in the target directory never take an entry out of it: a link of an entry's
// name counts as an existing file (with -o the link itself is replaced, never its target), and
// a link standing for a directory on the way below the target is not followed. The target
// directory itself, as given, is trusted: a link there is followed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "link_cases.h"
#include "sfx_run.h"

namespace vez::test {
namespace {

namespace fs = std::filesystem;

TEST(LinksEndToEnd, NoEntryLeavesTheTargetThroughALink) {
    for (const LinkCase& c : link_cases()) {
        SCOPED_TRACE(c.name);
        SfxCase sfx(link_case_archive(c));
        plant_link(sfx.cwd(), c);
        RunResult run = sfx.run(c.overwrite ? std::vector<std::string>{"-o"} : std::vector<std::string>{});
        EXPECT_EQ(run.status, c.status) << run.output;
        const int extracted = c.status == 0 ? 1 : 0;
        EXPECT_EQ(run.output, sfx.head() + c.line + summary(extracted) + (c.status == 2 ? FOUND_ERRORS : ""));
        expect_nothing_left_the_target(sfx.cwd(), c, c.entry_is_file);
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
