// Runs a real self-extracting file as a process and captures what a user would see.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "archive_writer.h"

namespace vez::test {

// A fresh directory under the system's temporary directory, removed (write bits restored
// first) when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct RunResult {
    int status = -1;   // exit status, or -1 when the process did not exit normally
    int signal = 0;    // the signal that ended it, if any
    std::string output;  // everything written to standard output
    std::string errors;  // everything written to standard error
};

// The stub built with the tests.
const std::string& stub_path();
pack::Bytes stub_bytes();

// Writes stub + archive to path (executable).
void write_sfx(const std::filesystem::path& path, const pack::Bytes& archive);

// Runs program with arguments in directory cwd; stdin is /dev/null.
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const std::filesystem::path& cwd);

// The text of a complete banner and the "Processing archive: " line for program.
std::string banner();
std::string processing_line(const std::filesystem::path& program);

std::string read_text(const std::filesystem::path& path);
pack::Bytes bytes_of(const std::string& text);

}  // namespace vez::test
