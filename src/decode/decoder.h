// The decoder's inner pieces: bit input, table builder, block headers and symbols. The
// format: blocks, each a 16-bit symbol count (0 = 65536) and three canonical prefix codes
// given by their lengths (bit-length code, symbol code, distance code), then the symbols;
// bits are taken most significant first, and zero bits follow the end of the data.
//
// Each piece writes only its own state: the bit input its BitInput and input buffer, the
// table builder the lookup table it is given and the tree nodes, the block reader its code
// lengths and tables. Native builds add a fast loop (fast.cpp) that stands in for the bit
// input, the symbol decoders and the window decoder while input and window room last: it
// also writes the BitInput, the BlockState and its own tables.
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
// The input buffer's bytes, for the fast loop: those from input_position on, input_available
// of them, are valid and not yet taken.
const uint8_t* input_bytes();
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
// The rule build_decode_table judges every code by, from its count of codes of each length
// (1 to 16; the count of length 0 is not looked at): "Bad file data" unless the code is
// complete.
void check_code_counts(const uint16_t* codes_per_length);
// The symbol whose code prefixes the 16 bits of value, in a table built by build_decode_table.
uint16_t decode_code(const uint16_t* lookup, int index_bits, int16_t symbol_count, uint16_t value);

// Block headers and symbols (blocks.cpp).
// The symbols of the current block not yet decoded: written by the block reader, and by the
// fast loop, which decodes symbols of the block in its place.
struct BlockState {
    uint16_t remaining;
};
extern BlockState block_state;
void start_decoding(uint32_t compressed_size);
uint16_t decode_symbol();    // a literal (below 256) or a match length symbol
uint16_t decode_distance();  // the distance of the match just decoded, less one

// The fast loop (fast.cpp; native builds only, every call under FAST_PATHS).
// Called by the block reader once a block's symbol code lengths are read (in the single-symbol
// form, after the careful table is filled, whose entries give the symbol), and once its distance
// code and careful distance table are built: build the fast tables from them. The symbol code
// is judged here by the careful rule (check_code_counts) before anything is stored, as the
// careful builder would judge it, since its careful table is not built on the fast path.
void prepare_fast_symbols(const uint8_t* symbol_lengths, const uint16_t* symbol_table, bool single_symbol);
void prepare_fast_distances(const uint8_t* small_lengths, const uint16_t* small_table);
// Reads symbol code lengths as the careful block reader does (the bit-length code's lengths and
// table given) while the input buffer holds enough bytes for certain; returns how many lengths
// it has stored (0 on the careful path), the bit input left where the careful reader would have
// left it after them. lengths holds SYMBOL_CODE_COUNT; those past the ones stored may be
// written too (with zeros), and the reader stores them again.
int fast_symbol_lengths(uint8_t* lengths, int count, const uint8_t* small_lengths, const uint16_t* small_table);
// Decodes symbols of the current block into the window from position on while the block has
// three symbols or more left, whole words of the input buffer's untaken bytes are left to load,
// the window and the entry have room for three more bytes (the window's last byte left free),
// and the next match ends 32 bytes or more before the window's end; returns at once otherwise.
// Leaves the bit input, the block state, position and produced exactly as the careful loop
// would have left them after the same symbols (and ends the run on a distance beyond the window
// as it would).
void decode_fast(uint16_t& position, uint32_t& produced, uint32_t size);
// Whether the fast tables are built for each block (the careful switch below is off). Then the
// careful loop too decodes the symbol and distance codes through them (fast_table_symbol,
// fast_table_distance), and their careful tables are not built: the code lengths are only judged.
bool fast_tables_wanted();
// The symbol whose code prefixes the 16 bits of value in the current block's fast table, and
// its code length (0 in the single-symbol form).
uint16_t fast_table_symbol(uint16_t value, uint8_t& length);
// The same for the distance code: its careful table is not built either while the fast tables
// serve (the block reader judges the code by the careful rule).
uint16_t fast_table_distance(uint16_t value, uint8_t& length);
// For tests and benchmarks, set between entries: true keeps the decoder on the careful path
// alone; false (the start) lets the fast loop run.
void decode_use_careful_path(bool careful);
// For tests: the symbols the fast loop has decoded since the process started, so that a test
// can tell that a stream really took the fast path.
uint32_t decode_fast_symbols();

}  // namespace vez
