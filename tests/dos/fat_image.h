// Reads back a FAT16 disk image without a partition table (as mformat makes one): every file
// and directory with its attribute byte, its packed date and time and, for a file, its bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "archive_writer.h"

namespace vez::test {

struct FatEntry {
    bool directory = false;
    std::uint8_t attributes = 0;
    std::uint16_t time = 0;  // DOS packed, as stored
    std::uint16_t date = 0;
    std::string contents;
};

// "DIR/NAME.EXT" (the short names, "/" between directories) -> entry; throws
// std::runtime_error on an image it cannot read.
std::map<std::string, FatEntry> read_fat16(const pack::Bytes& image);

}  // namespace vez::test
