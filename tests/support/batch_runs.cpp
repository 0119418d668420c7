/*
 * Finds a program on PATH and lays out the pieces of a batch session: a three-digit run directory
 * name, a check that one more run and its arguments fit, and the batch line that runs the program.
 */
#include "batch_runs.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace vez::test {

std::string on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream directories(path != nullptr ? path : "");
    // PATH splits at ':'; empty entries are skipped, an unset PATH yields no directories, and the
    // first executable match wins.
    for (std::string directory; std::getline(directories, directory, ':');) {
        if (directory.empty()) continue;
        std::filesystem::path candidate = std::filesystem::path(directory) / program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

std::string run_directory_name(std::size_t run) {
    std::string name = "C000";
    // Digits fill positions 3, 2, 1 from the right: run 41 gives n = 42, so "C042"; run 998 gives
    // "C999".
    for (std::size_t n = run + 1, at = 3; n != 0 && at != 0; n /= 10, --at) name[at] = static_cast<char>('0' + n % 10);
    return name;
}

void check_batch_run(std::size_t runs, const std::vector<std::string>& arguments, const char* not_passable) {
    // runs counts those already laid out, so the 999th run is the last that fits the three digits.
    if (runs >= 999) throw std::length_error("at most 999 runs in a session");
    for (const std::string& argument : arguments)
        if (argument.empty() || argument.find_first_of(not_passable) != std::string::npos)
            throw std::invalid_argument("argument not passable through a batch file: \"" + argument + "\"");
}

std::string batch_run_line(const std::string& program, const std::vector<std::string>& arguments) {
    std::string text = "..\\" + program;
    for (const std::string& argument : arguments) text += " " + argument;
    // Console output is redirected into the parent directory; batch files need CRLF line ends.
    return text + " > ..\\OUT.TXT\r\n";
}

}  // namespace vez::test
