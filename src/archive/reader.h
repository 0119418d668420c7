// Finding the archive behind the stub's image and reading its headers one by one.
#pragma once

#include <stdint.h>

#include "archive/format.h"

namespace vez {

struct EntryHeader {
    uint8_t first_header_size;
    uint8_t header_flags;
    uint8_t method;
    uint8_t file_type;
    uint32_t timestamp;  // DOS packed: time in the low 16 bits, date in the high 16 bits
    uint32_t uncompressed_size;
    uint32_t file_crc;
    uint16_t access_mode;
};

extern EntryHeader entry_header;
extern uint32_t compressed_remaining;  // bytes of the current entry's data not yet read
extern char entry_path[ENTRY_PATH_SIZE];
extern char comment_buffer[COMMENT_BUFFER_SIZE];
extern uint8_t header_buffer[MAX_BASIC_HEADER_SIZE];

// Where the stub's executable image ends, and the first offset at which no archive may start.
// Each executable format has its own file (image_mz.cpp, image_elf.cpp).
uint32_t image_length();
uint32_t archive_search_limit(uint32_t image_end);

void locate_archive();
bool read_header();
uint16_t read_word();
uint32_t read_dword();
uint16_t read_header_block(uint8_t* buffer, uint16_t count);
void convert_slashes(char* text);

}  // namespace vez
