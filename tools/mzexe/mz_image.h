// The MS-DOS program that mzexe makes of the DOS stub as ld.lld links it (mz_image.cpp).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vez::mz {

using Bytes = std::vector<std::uint8_t>;

struct MzError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// elf: a 32-bit little-endian ELF file with two load segments, code and data, each at
// address 0 of its own segment, the data loaded at a paragraph boundary behind the code.
// Returns the MZ program (header and image) and describes its sizes in report; throws
// MzError for an input it cannot turn into one.
Bytes make_mz_program(const Bytes& elf, std::string& report);

}  // namespace vez::mz
