// Running the packer built with the tests (VEZPACK_PATH, defined for the test programs that
// run it), and writing the small text files they pack.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "sfx_run.h"

namespace vez::test {

inline const std::filesystem::path VEZPACK = VEZPACK_PATH;

inline RunResult vezpack(const std::vector<std::string>& arguments, const std::filesystem::path& cwd) {
    return run_program(VEZPACK, arguments, cwd);
}

// text in a file at path, its directories made first.
inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    pack::write_file(path.string(), bytes_of(text));
}

}  // namespace vez::test
