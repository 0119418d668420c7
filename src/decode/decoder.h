// The decoder's inner pieces: bit input, table builder, block headers and symbols. The
// format: blocks, each a 16-bit symbol count (0 = 65536) and three canonical prefix codes
// given by their lengths (bit-length code, symbol code, distance code), then the symbols;
// bits are taken most significant first, and zero bits follow the end of the data.
//
// Each piece writes only its own state: the bit input its BitInput and input buffer, the
// table builder the lookup table it is given and the tree nodes, the block reader its code
// lengths and tables.
#pragma once

#include <stdint.h>

namespace vez {

constexpr uint16_t INPUT_BUFFER_SIZE = 8192;
constexpr int16_t SYMBOL_CODE_COUNT = 510;  // literals 0-255, matches of 3-256 bytes
constexpr int16_t BITLEN_CODE_COUNT = 19;
constexpr int16_t DISTANCE_CODE_COUNT = 17;
constexpr uint16_t FIRST_MATCH_SYMBOL = 256;
constexpr uint16_t MATCH_LENGTH_BIAS = 253;  // symbol - 253 = match length
constexpr int MAX_CODE_LENGTH = 16;
constexpr int SYMBOL_INDEX_BITS = 12;
constexpr int SMALL_INDEX_BITS = 8;
constexpr int TREE_NODES = 1019;  // 2 * 510 - 1: the most nodes any complete code needs
constexpr int SMALL_LENGTHS_SIZE = 20;

// Bit input (bit_input.cpp).
struct BitInput {
    uint16_t bit_buffer;  // the next 16 bits of the stream, the earliest in bit 15
    uint8_t byte_buffer;  // the input byte whose bits are being moved into bit_buffer
    uint8_t bits_in_byte;  // low bits of byte_buffer not yet moved into bit_buffer
    uint16_t input_position;  // the next byte to take from the input buffer
    int16_t input_available;  // bytes of the input buffer not yet taken; 0 or less: read
    uint32_t compressed_remaining;  // bytes of the entry's data not yet taken
};
extern BitInput bit_input;  // the symbol decoders look ahead in bit_buffer
// Begins the stream of an entry of compressed_size bytes at archive_file's position.
void start_bits(uint32_t compressed_size);
// Drops the top n bits (0 to 16) of bit_buffer and refills its bottom from the stream.
void refill_bits(uint8_t n);
// The top n bits (0 to 16) of bit_buffer, then refill_bits(n).
uint16_t read_bits(uint8_t n);

// Table builder (tables.cpp). Accepts only code-length sets that cover the code space exactly
// once; anything else is "Bad file data".
void build_decode_table(int16_t symbol_count, const uint8_t* code_lengths, int index_bits, uint16_t* lookup,
                        uint16_t lookup_entries);
// The symbol whose code prefixes the 16 bits of value, in a table built by build_decode_table.
uint16_t decode_code(const uint16_t* lookup, int index_bits, int16_t symbol_count, uint16_t value);

// Block headers and symbols (blocks.cpp).
void start_decoding(uint32_t compressed_size);
uint16_t decode_symbol();    // a literal (below 256) or a match length symbol
uint16_t decode_distance();  // the distance of the match just decoded, less one

}  // namespace vez
