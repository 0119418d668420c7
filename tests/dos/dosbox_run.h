// Runs DOS programs in an emulator, headless, many in one session (the emulator's start-up is
// most of the time a run takes), and captures what a user would see: the console output as
// bytes, the exit status and the files left behind.
//
// DOSBox 0.74 mounts a host directory as drive C:. It answers "set a file's date and time"
// and "set attributes" with success but does neither, so runs that must show dates and
// attribute bits go to DOSBox-X (the "emulators" package under Node) instead, on drive D:, a
// FAT disk image made with mtools and read back afterwards.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "fat_image.h"
#include "sfx_run.h"

namespace vez::test {

enum class Emulator { DosBox, DosBoxX };

// The DOS stub built with the tests; empty when the build has none (no clang or ld.lld).
std::string dos_stub_path();
pack::Bytes dos_stub_bytes();
// Why the emulator cannot be used here, or empty when it can.
std::string missing_for(Emulator emulator);

struct DosResult {
    int status = -1;     // as "if errorlevel" sees it, 4 standing for 4 and more; -1: the run did not end
    std::string output;  // the console output, byte for byte
    std::map<std::string, std::string> files;  // the working directory afterwards (tree_of)
};

// Run i has its own directory (C001, C002, ...) holding the program and an empty working
// directory RUN, which the test may fill first.
class DosSession {
public:
    explicit DosSession(Emulator emulator = Emulator::DosBox) : emulator_(emulator) {}

    // Adds a run of the program (its bytes) with these arguments (no blanks or redirections
    // in them); returns its index.
    std::size_t add(const pack::Bytes& program, const std::vector<std::string>& arguments);
    std::filesystem::path working_directory(std::size_t run) const;
    // The program's own path as DOS gives it, "C:\C001\SFX.EXE".
    std::string program_path(std::size_t run) const;
    // DOSBox-X only: Ctrl+Break is pressed once the console shows a line holding text.
    void press_ctrl_break_after(const std::string& text) { break_after_ = text; }
    // Every run in turn in one session. Fails the test when the emulator cannot be run, skips it
    // when DOSBox-X fails in every attempt (see dosbox_run.cpp); callers return when
    // HasFatalFailure() or IsSkipped().
    void run();
    const DosResult& result(std::size_t run) const { return results_.at(run); }
    // DOSBox-X only: the entries of run's working directory on the disk image, with their
    // attribute bits, dates and times ("NAME.EXT", "DIR/NAME.EXT").
    std::map<std::string, FatEntry> disk_entries(std::size_t run) const;
    // What the emulator printed, for failure messages.
    const std::string& log() const { return log_; }

private:
    std::string directory(std::size_t run) const;
    std::string batch() const;
    void run_dosbox();
    void run_dosbox_x();

    Emulator emulator_;
    TempDir drive_;
    std::vector<std::vector<std::string>> arguments_;
    std::vector<DosResult> results_;
    std::map<std::string, FatEntry> disk_;
    std::string break_after_;
    std::string log_;
};

// The POSIX stub's console output as the DOS stub prints it: line ends as CR LF, and the
// "Processing archive: " line naming dos_program instead of the POSIX path.
std::string as_dos_output(const std::string& posix_output, const std::string& dos_program);

}  // namespace vez::test
