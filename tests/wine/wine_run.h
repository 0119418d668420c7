// Runs the Windows stub under wine, headless, many runs in one cmd session (wine's start-up
// is most of the time a run takes), and captures what a user would see: the console output as
// bytes, the exit status, the files left behind and their attribute bits as Windows reports
// them.
//
// Wine maps drive Z: onto the host's root, so the runs' directories are ordinary temporary
// directories, read back directly. The wine prefix is the build's own (VEZ_WINE_PREFIX), made
// once per test run by the CTest fixture wine_prefix (make_prefix.sh), or by the first
// session when a test is run on its own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "sfx_run.h"

namespace vez::test {

// The Windows stub built with the tests; empty when the build has none (no mingw-w64).
std::string windows_stub_path();
pack::Bytes windows_stub_bytes();
// Why the Windows stub cannot be run here, or empty when it can.
std::string missing_for_wine();
// The Windows form of a host path on drive Z:.
std::string windows_path(const std::filesystem::path& path);

struct WineResult {
    int status = -1;                                // %ERRORLEVEL% after the run; -1: the run did not end
    std::string output;                             // the console output, byte for byte
    std::map<std::string, std::string> files;       // the working directory afterwards (tree_of)
    std::map<std::string, std::string> attributes;  // path ("/") -> attrib's letters, sorted ("AHR"); on request
};

// Run i has its own directory (C001, C002, ...) holding the program SFX.EXE and an empty
// working directory RUN, which the test may fill first.
class WineSession {
public:
    // Adds a run of the program (its bytes) with these arguments (no blanks, quotes or
    // redirections in them); returns its index.
    std::size_t add(const pack::Bytes& program, const std::vector<std::string>& arguments);
    std::filesystem::path working_directory(std::size_t run) const;
    // The program's own path as Windows gives it, "Z:\tmp\...\C001\SFX.EXE".
    std::string program_path(std::size_t run) const;
    // After each run, attrib reports the bits of what the run left (WineResult::attributes);
    // it is one more program start for each run, so only on request.
    void record_attributes() { record_attributes_ = true; }
    // Every run in turn in one cmd session; fails the test when wine cannot be run. Callers
    // return when HasFatalFailure().
    void run();
    const WineResult& result(std::size_t run) const { return results_.at(run); }
    const std::string& log() const { return log_; }

private:
    std::filesystem::path home(std::size_t run) const;
    std::string batch() const;

    TempDir drive_;
    std::vector<std::vector<std::string>> arguments_;
    bool record_attributes_ = false;
    std::vector<WineResult> results_;
    std::string log_;
};

}  // namespace vez::test
