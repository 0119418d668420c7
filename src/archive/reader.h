// Finding the archive behind the stub's image and reading its headers one by one.
//
// The reader owns the archive handle and the current entry: archive_file is written only by
// open_archive and close_archive, entry_header, entry_path and comment_buffer only by
// read_header. The layers above read them; they read the entry's data from archive_file
// themselves, starting where read_header leaves it.
//
// The packer's tools read archives with an independent second reader (tools/vezlib/reader.h),
// so that each can be tested against the other.
#pragma once

#include <stdint.h>

#include "archive/format.h"
#include "platform/platform.h"

namespace vez {

struct EntryHeader {
    uint8_t first_header_size;
    uint8_t header_flags;
    uint8_t method;
    uint8_t file_type;
    uint32_t timestamp;  // DOS packed: time in the low 16 bits, date in the high 16 bits
    uint32_t compressed_size;
    uint32_t uncompressed_size;
    uint32_t file_crc;
    uint16_t access_mode;
};

#if VEZ_UNIX_METADATA
// The current entry's Unix record, written by read_header alone: present only when one of the
// entry's extended headers was a Unix record of a size its type allows, with nanoseconds below
// a second, and whose own CRC matched. A Unix record in the main header is not taken.
struct UnixMetadata {
    bool present;
    uint16_t mode;    // as packed; the extractor takes 0777 of it
    int64_t seconds;  // since 1970-01-01 00:00:00 UTC
    uint32_t nanoseconds;
};
extern UnixMetadata entry_metadata;
#endif

extern int archive_file;  // the program's own file; 0 when it is not open
extern EntryHeader entry_header;
extern char entry_path[ENTRY_PATH_SIZE];  // the stored name, "\" between directories
extern char comment_buffer[COMMENT_BUFFER_SIZE];

// Opens the program's own file for reading; false when it cannot be opened.
bool open_archive(const char* path);
void close_archive();
// Leaves archive_file at the first byte of the main header; ends the run when there is none.
void locate_archive();
// Reads and verifies the next header and leaves archive_file at its entry's data; false at the
// end-of-archive header. Ends the run on a bad header; in native builds also on a header out of
// the sequence our records set up (format.h): a main header that carries an entry index, a file
// header whose index is not the next, or the end before the counted entries.
bool read_header();
// Forgets the open file and the current entry (a new in-process run).
void reset_reader();

// For the image readers (image_mz.cpp, image_elf.cpp): where the stub's executable image
// ends, and the first offset at which no archive may start; little-endian numbers read from
// archive_file, a short read being fatal.
uint32_t image_length();
uint32_t archive_search_limit(uint32_t image_end);
uint16_t read_word();
uint32_t read_dword();

}  // namespace vez
