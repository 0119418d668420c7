// For in-process tests of the stub's archive reader: a fixture that writes a file and opens
// it as the program's own, and the small archives and byte joins those tests build files of.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "archive/reader.h"
#include "archive_writer.h"
#include "checksum/crc32.h"
#include "read_position.h"
#include "sfx_run.h"

namespace vez::test {

inline pack::Bytes concat(std::initializer_list<pack::Bytes> parts) {
    pack::Bytes out;
    for (const pack::Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An archive of A.TXT ("abc") behind comment.
inline pack::Bytes simple_archive(const std::string& comment = "the archive") {
    pack::ArchiveWriter writer(comment);
    writer.add_file("A.TXT", bytes_of("abc"));
    return writer.finish();
}

// Inside a death test's statement: the stub's console output goes where the death test looks
// for the message (standard error).
inline void console_to_stderr() { dup2(STDERR_FILENO, STDOUT_FILENO); }

// An own file in which the search for the archive ends the run, and the message it ends with
// (a pattern).
struct SearchFailure {
    const char* name;
    pack::Bytes contents;
    const char* message;
};

class OwnFileTest : public ::testing::Test {
protected:
    // The own file is written under file_name in a fresh directory.
    explicit OwnFileTest(std::string file_name) : file_name_(std::move(file_name)) {}
    void SetUp() override { build_crc_table(); }
    // The reader's state stays as the last read left it between files of one test, so that
    // leftovers of an earlier header can show; each test starts from a fresh reader.
    void TearDown() override {
        close_own_file();
        reset_reader();
    }
    void close_own_file() {
        if (archive_file != 0) close_archive();
    }
    // Writes the file and opens it as the program's own file.
    virtual void open_own_file(const pack::Bytes& contents) {
        close_own_file();
        path_ = dir_ / file_name_;
        contents_ = contents;
        pack::write_file(path_.string(), contents);
        ASSERT_TRUE(open_archive(path_.c_str()));
    }
    // Each file, opened as the own file, ends the search for the archive with status 2 and its
    // message.
    void expect_search_failures(const std::vector<SearchFailure>& failures) {
        for (const SearchFailure& f : failures) {
            open_own_file(f.contents);
            EXPECT_EXIT(
                {
                    console_to_stderr();
                    locate_archive();
                },
                ::testing::ExitedWithCode(2), f.message)
                << f.name;
        }
    }
    // Where the reader has left the file: the offset its next read begins at.
    std::int64_t position() const { return read_position(archive_file, contents_); }

    TempDir dir_;
    std::filesystem::path path_;
    pack::Bytes contents_;

private:
    std::string file_name_;
};

}  // namespace vez::test
