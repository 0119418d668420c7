// The VEZ archive format as the writer, the encoder, the compressor, the reader and the
// reference decoder all see it: the one place in the tools where its numbers are written down
// (the stub keeps its own).
//
// An archive: a main header, each entry's header followed by its data, and an end-of-archive
// header. Every header: id (2), basic header size (2; 0 ends the archive), the basic header,
// its CRC-32 (4), extended headers (each a non-zero 2-byte size, that many bytes and a CRC-32)
// and a 2-byte zero. All numbers are little-endian.
//
// Compressed data: blocks, each a 16-bit token count (0 for 65536), a bit-length code, the
// symbol code described with it, a distance code and the block's tokens; bits are taken from
// each byte most significant first.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace vez::pack {

// ---------------------------------------------------------------------------------------------
// Archive layout

inline constexpr std::uint16_t HEADER_ID = 0xEA60;  // stored as 0x60 0xEA
inline constexpr std::size_t MAX_BASIC_HEADER_SIZE = 2600;
inline constexpr std::uint8_t FIXED_FIELDS_SIZE = 30;  // the usual first_header_size
inline constexpr std::size_t MAX_NAME_LENGTH = 511;
inline constexpr std::size_t MAX_COMMENT_LENGTH = 2047;
inline constexpr std::uint64_t MAX_ENTRY_SIZE = 0xFFFFFFFFu;  // sizes are 32-bit fields
inline constexpr std::uint8_t FLAG_PATH_SLASH = 0x10;
inline constexpr std::uint8_t FILE_TYPE_BINARY = 0;
inline constexpr std::uint8_t FILE_TYPE_MAIN_HEADER = 2;
inline constexpr std::uint8_t FILE_TYPE_DIRECTORY = 3;
inline constexpr std::uint8_t METHOD_STORED = 0;
inline constexpr std::uint8_t METHOD_COMPRESSED = 1;
inline constexpr std::uint16_t ATTRIBUTE_READ_ONLY = 0x01;
inline constexpr std::uint16_t ATTRIBUTE_HIDDEN = 0x02;
inline constexpr std::uint16_t ATTRIBUTE_SYSTEM = 0x04;
inline constexpr std::uint16_t ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr std::uint16_t ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr std::uint32_t DOS_EPOCH = 0x00210000;  // 1 January 1980, 00:00:00

// Extended headers of our own kind: "VZ", a type byte, then the type's fields. A reader takes
// one only when its size is one its type allows and its CRC-32 matches.
inline constexpr std::array<std::uint8_t, 2> RECORD_KIND{'V', 'Z'};
// Type 1, the Unix record: permission bits (2), modification time in seconds since 1970 UTC
// (8, signed), and optionally its nanoseconds (4, below 1000000000).
inline constexpr std::uint8_t RECORD_TYPE_UNIX = 1;
inline constexpr std::size_t UNIX_RECORD_SIZE = 13;
inline constexpr std::size_t UNIX_RECORD_SIZE_WITH_NANOSECONDS = 17;
inline constexpr std::uint32_t NANOSECONDS_PER_SECOND = 1000000000u;
// Types 2 and 3, the sequence records (7 bytes): a 32-bit number after the type byte. The main
// header carries type 2, the number of entries; each file header type 3, its entry's index
// counting from 0.
inline constexpr std::uint8_t RECORD_TYPE_ENTRY_COUNT = 2;
inline constexpr std::uint8_t RECORD_TYPE_ENTRY_INDEX = 3;
inline constexpr std::size_t SEQUENCE_RECORD_SIZE = 7;

// The stub looks for the archive's main header from its image end on: an MZ stub below this
// offset, other stubs within this many bytes of their image end.
inline constexpr std::size_t ARCHIVE_SEARCH_LIMIT = 9000;

// ---------------------------------------------------------------------------------------------
// Compressed data

inline constexpr std::size_t WINDOW_SIZE = 26624;  // a match reaches at most this far back
inline constexpr int MIN_MATCH = 3;
inline constexpr int MAX_MATCH = 256;
// A match's distance value d copies from d + 1 bytes back.
inline constexpr std::uint16_t MAX_DISTANCE = static_cast<std::uint16_t>(WINDOW_SIZE - 1);

inline constexpr int MAX_CODE_LENGTH = 16;
// Symbols 0..255 are literal bytes, 256..509 matches of 3..256 bytes (length = symbol - 253).
inline constexpr std::uint16_t FIRST_MATCH_SYMBOL = 256;
inline constexpr int MATCH_LENGTH_BIAS = FIRST_MATCH_SYMBOL - MIN_MATCH;
inline constexpr int SYMBOL_CODE_COUNT = MAX_MATCH + MATCH_LENGTH_BIAS + 1;
inline constexpr int BITLEN_CODE_COUNT = 19;
inline constexpr int DISTANCE_CODE_COUNT = 17;
inline constexpr std::size_t MAX_BLOCK_TOKENS = 65536;  // written as block size 0

// Widths of a block's fields, in bits.
inline constexpr int BLOCK_SIZE_BITS = 16;
inline constexpr int SMALL_COUNT_BITS = 5;   // count (or single symbol) of the bit-length and distance codes
inline constexpr int SYMBOL_COUNT_BITS = 9;  // count (or single symbol) of the symbol code
// The bit-length code's lengths carry a 2-bit count of further zero lengths after the third.
inline constexpr int BITLEN_ZERO_RUN_AFTER = 3;
inline constexpr int ZERO_RUN_COUNT_BITS = 2;

// The symbol code's lengths are described with the bit-length code: symbols 0, 1 and 2 are
// runs of zero lengths, the symbols above them the lengths 1..16.
inline constexpr int BITLEN_LENGTH_BIAS = 2;  // bit-length symbol = code length + 2
struct ZeroRunKind {
    int min;
    int max;
    int extra_bits;  // the run's length minus min, after the symbol
};
inline constexpr std::array<ZeroRunKind, 3> ZERO_RUNS{{{1, 1, 0}, {3, 18, 4}, {20, 531, 9}}};

// Distance classes, the distance code's symbols: class 0 is the value 0; class c (1..16)
// covers 2^(c-1) .. 2^c - 1 and is followed by c - 1 offset bits holding the value minus
// 2^(c-1).
inline constexpr int distance_class(std::uint16_t d) { return static_cast<int>(std::bit_width(d)); }
inline constexpr std::uint32_t distance_class_base(int distance_class) {
    return distance_class > 0 ? 1u << (distance_class - 1) : 0;
}
inline constexpr int offset_bit_count(int distance_class) { return distance_class > 0 ? distance_class - 1 : 0; }
inline constexpr std::uint16_t offset_bits(std::uint16_t d, int distance_class) {
    return static_cast<std::uint16_t>(d - distance_class_base(distance_class));
}

}  // namespace vez::pack
