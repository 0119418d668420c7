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

// Extended headers of our own kind. Their data starts with the two bytes "VZ" and a type byte;
// the fields of the type follow, little-endian. Only a record whose size is one its type
// allows and whose own CRC-32 (of its data bytes) matches is taken; any other extended header
// is passed over as if it were none of ours.
constexpr uint8_t RECORD_KIND_0 = 'V';
constexpr uint8_t RECORD_KIND_1 = 'Z';
constexpr int RECORD_OFFSET_TYPE = 2;
// Type 1, the Unix record: permission bits (2; the stub takes only 0777 of them), then the
// modification time in seconds since 1970-01-01 00:00:00 UTC (8, signed), then optionally
// its nanoseconds (4, below 1000000000).
constexpr uint8_t RECORD_TYPE_UNIX = 1;
constexpr int UNIX_RECORD_OFFSET_MODE = 3;
constexpr int UNIX_RECORD_OFFSET_SECONDS = 5;
constexpr int UNIX_RECORD_OFFSET_NANOSECONDS = 13;
constexpr uint16_t UNIX_RECORD_SIZE = 13;
constexpr uint16_t UNIX_RECORD_SIZE_WITH_NANOSECONDS = 17;
constexpr uint32_t NANOSECONDS_PER_SECOND = 1000000000u;
// Types 2 and 3, the sequence records, 7 bytes each: a 32-bit number after the type byte. The
// main header carries type 2 with the number of entries, each file header type 3 with its
// entry's index, counting from 0. Native builds hold the headers to them; the DOS build passes
// over them.
constexpr uint8_t RECORD_TYPE_ENTRY_COUNT = 2;
constexpr uint8_t RECORD_TYPE_ENTRY_INDEX = 3;
constexpr int SEQUENCE_RECORD_OFFSET_VALUE = 3;
constexpr uint16_t SEQUENCE_RECORD_SIZE = 7;

// Carried in the stub's image so that tools can recognise a stub; the stub never reads it.
extern const char IMAGE_MARKER[17];

}  // namespace vez
