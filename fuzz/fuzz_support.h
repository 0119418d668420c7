// What the fuzz targets share: a fresh stub state for every input, and the smallest ELF
// image that an archive can stand behind.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "driver/driver.h"
#include "platform/memory.h"

namespace vez::fuzz {

// A 64-bit ELF header with no program or section headers: its image ends at byte 64.
inline constexpr size_t ELF_HEADER_SIZE = 64;

inline std::vector<uint8_t> elf_image() {
    std::vector<uint8_t> image(ELF_HEADER_SIZE, 0);
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    memcpy(image.data(), ident, sizeof ident);
    return image;
}

// Everything the stub keeps between calls goes back to its state at process start, so that
// each input runs as in a process of its own.
inline void reset_stub_state() { reset_stub(); }

}  // namespace vez::fuzz
