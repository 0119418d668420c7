// The decoder's inner pieces: bit input, table builder, block headers and symbols. The
// format: blocks, each a 16-bit symbol count (0 = 65536) and three canonical prefix codes
// given by their lengths (bit-length code, symbol code, distance code), then the symbols;
// bits are taken most significant first, and zero bits follow the end of the data.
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
extern uint16_t bit_buffer;  // the next 16 bits of the stream, the earliest in bit 15
extern uint8_t byte_buffer;
extern uint8_t bits_in_byte;
extern uint8_t input_buffer[INPUT_BUFFER_SIZE];
extern uint16_t input_position;
extern int16_t input_available;
void start_bits();
void refill_bits(uint8_t n);
uint16_t read_bits(uint8_t n);

// Table builder (tables.cpp).
extern uint16_t tree_left[TREE_NODES];
extern uint16_t tree_right[TREE_NODES];
void build_decode_table(int16_t symbol_count, const uint8_t* code_lengths, int index_bits, uint16_t* lookup,
                        uint16_t lookup_entries);

// Block headers and symbols (blocks.cpp).
extern uint8_t symbol_lengths[SYMBOL_CODE_COUNT];
extern uint16_t symbol_table[1 << SYMBOL_INDEX_BITS];
extern uint8_t small_lengths[SMALL_LENGTHS_SIZE];
extern uint16_t small_table[1 << SMALL_INDEX_BITS];
extern uint16_t block_remaining;
constexpr int NO_ZERO_RUN = -1;
void start_decoding();
void read_small_lengths(int16_t symbol_count, uint8_t count_bits, int zero_run_after);
void read_symbol_lengths();
uint16_t decode_symbol();
uint16_t decode_distance();

}  // namespace vez
