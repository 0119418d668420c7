// Runs a real self-extracting file as a process and captures what a user would see.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive_writer.h"

namespace vez::test {

// A program's arguments, and a directory's contents as tree_of gives them.
using Args = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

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
    int status = -1;     // exit status, or -1 when the process did not exit normally
    int signal = 0;      // the signal that ended it, if any
    std::string output;  // everything written to standard output
    std::string errors;  // everything written to standard error
};

// The stub built with the tests.
const std::string& stub_path();
pack::Bytes stub_bytes();

// Writes stub + archive to path (executable).
void write_sfx(const std::filesystem::path& path, const pack::Bytes& archive);

// Runs program with arguments in directory cwd; stdin is /dev/null; a run that takes more
// than two minutes is ended by SIGALRM. A user id other than -1
// runs the program as that user (the caller must be root). A file size limit other than -1
// makes writes beyond that size fail (as on a full disk).
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const std::filesystem::path& cwd, int user_id = -1, long file_size_limit = -1);

// The text of a complete banner and the "Processing archive: " line for program.
std::string banner();
std::string processing_line(const std::filesystem::path& program);

std::string read_text(const std::filesystem::path& path);
pack::Bytes bytes_of(const std::string& text);

// Expected console text.
// "Extracting ", the path filled to 12 characters, a blank, the dots, the verdict, a line end.
std::string entry_line(const std::string& path, int dots, bool ok = true);
// The reason ("File already exists. ", ...), "Skipped ", the path, a line end.
std::string skip_line(const std::string& reason, const std::string& path);
// The empty line and "Extracted N file(s)".
std::string summary(int extracted);
// A fatal report: a line end, the message, a line end.
std::string fatal_text(const std::string& message);
inline const std::string FOUND_ERRORS = fatal_text("Found error(s)!");

// A header from its id to its terminator around a basic header given byte for byte; the CRC
// is computed unless one is given.
pack::Bytes frame_header(const pack::Bytes& basic);
pack::Bytes frame_header(const pack::Bytes& basic, std::uint32_t header_crc);

// Everything below root: relative path (with "/") -> file contents, "<dir>" for a directory,
// "<link TARGET>" for a link (never followed).
std::map<std::string, std::string> tree_of(const std::filesystem::path& root);

// A self-extracting file in a fresh temporary directory, and an empty directory "run" beside
// it to run it in.
class SfxCase {
public:
    // The stub followed by these bytes (usually an archive).
    explicit SfxCase(const pack::Bytes& archive);
    const std::filesystem::path& program() const { return program_; }
    const std::filesystem::path& cwd() const { return cwd_; }
    std::filesystem::path operator/(const std::string& name) const { return cwd_ / name; }
    RunResult run(const std::vector<std::string>& arguments = {}) const;
    // The banner and the "Processing archive: " line.
    std::string head() const;
    // What the run directory holds.
    std::map<std::string, std::string> files() const { return tree_of(cwd_); }

private:
    TempDir dir_;
    std::filesystem::path program_;
    std::filesystem::path cwd_;
};

}  // namespace vez::test
