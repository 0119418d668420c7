// The VEZ archive as it stands behind the stub's image: constants of the layout and headers.
//
// Every header: id (2), basic_header_size (2; 0 marks the end of the archive), the basic
// header, its CRC-32 (4; the id and the size are not covered), extended headers (each a
// non-zero 2-byte size, that many bytes and a 4-byte CRC), and a 2-byte zero terminator.
// The entry's compressed_size bytes of data follow directly.
#pragma once

#include <stdint.h>

namespace vez {

constexpr uint16_t HEADER_ID = 0xEA60;  // stored as 0x60 0xEA
constexpr uint16_t MAX_BASIC_HEADER_SIZE = 2600;
constexpr uint32_t ARCHIVE_SEARCH_LIMIT = 9000;
constexpr uint8_t FLAG_PATH_SLASH = 0x10;
constexpr uint8_t FILE_TYPE_DIRECTORY = 3;
constexpr uint8_t METHOD_STORED = 0;
constexpr int ENTRY_PATH_SIZE = 512;
constexpr int COMMENT_BUFFER_SIZE = 2048;

// Offsets in the basic header. Fields come from these offsets whatever first_header_size
// says; only the stored name starts at first_header_size.
constexpr int OFFSET_FIRST_HEADER_SIZE = 0;
constexpr int OFFSET_HEADER_FLAGS = 4;
constexpr int OFFSET_METHOD = 5;
constexpr int OFFSET_FILE_TYPE = 6;
constexpr int OFFSET_TIMESTAMP = 8;
constexpr int OFFSET_COMPRESSED_SIZE = 12;
constexpr int OFFSET_UNCOMPRESSED_SIZE = 16;
constexpr int OFFSET_FILE_CRC = 20;
constexpr int OFFSET_FILESPEC_POSITION = 24;
constexpr int OFFSET_ACCESS_MODE = 26;
constexpr int FIXED_FIELDS_SIZE = 30;  // the usual first_header_size

// Carried in the stub's image so that tools can recognise a stub; the stub never reads it.
extern const char IMAGE_MARKER[17];

}  // namespace vez
