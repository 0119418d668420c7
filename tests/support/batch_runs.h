// What the emulator harnesses (DOSBox, wine) share in laying out many runs for one session:
// a directory for each run, and a batch file that runs each in turn.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vez::test {

// The full path of program in a directory on PATH, or empty when there is none.
std::string on_path(const std::string& program);

// The directory of run (from 0): "C001", "C002", ... up to "C999".
std::string run_directory_name(std::size_t run);

// Throws unless one more run can be added to a session of runs (at most 999), and every
// argument is non-empty and free of the characters in not_passable.
void check_batch_run(std::size_t runs, const std::vector<std::string>& arguments, const char* not_passable);

// The batch line that runs ..\program with the arguments, its console output to ..\OUT.TXT.
std::string batch_run_line(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace vez::test
