// What the rules for an image's end (image_elf.cpp, image_pe.cpp) share: reads at a file
// offset of the own file, and the furthest end of the ranges seen so far.
#pragma once

#include "archive/reader.h"
#include "console/console.h"
#include "console/messages.h"
#include "platform/platform.h"

namespace vez::image_read {

inline void seek_to(uint32_t offset) { sys_seek(archive_file, offset, SEEK_FROM_START); }

inline uint16_t read_word_at(uint32_t offset) {
    seek_to(offset);
    return read_word();
}

inline uint32_t read_dword_at(uint32_t offset) {
    seek_to(offset);
    return read_dword();
}

// Moves end to the end of the range start, length when that lies further; a range past
// 4 GiB is a bad header.
inline void extend(uint32_t& end, uint32_t start, uint32_t length) {
    uint32_t range_end = start + length;
    if (range_end < start) fatal(MSG_BAD_ARCHIVE_HEADER);
    if (range_end > end) end = range_end;
}

}  // namespace vez::image_read
