// A real self-extracting file with stored entries, run as a process.
#include <gtest/gtest.h>

#include "archive_writer.h"
#include "sfx_run.h"

namespace vez::test {
namespace {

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

}  // namespace
}  // namespace vez::test
