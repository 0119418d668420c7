// Block headers and symbol decoding.
//
// A block header: 16-bit block size (0 = 65536), then the bit-length code (5-bit count and
// small-length form, with a 2-bit zero run after the third length), the symbol code (9-bit
// count, lengths coded with the bit-length code), the distance code (5-bit count, small-length
// form). A count of 0 is the single-symbol form: the one symbol follows in count_bits bits
// and decodes from no bits at all.
#include "console/console.h"
#include "console/messages.h"
#include "decode/decoder.h"
#include "platform/platform.h"

namespace vez {

namespace {

constexpr uint8_t SMALL_COUNT_BITS = 5;
constexpr uint8_t SYMBOL_COUNT_BITS = 9;
constexpr int BITLEN_ZERO_RUN_AFTER = 3;
constexpr int NO_ZERO_RUN = -1;

// The current block's codes. The bit-length code and the distance code share the small
// table: the first is done with once the symbol code is read.
uint8_t symbol_lengths[SYMBOL_CODE_COUNT];
uint16_t symbol_table[1 << SYMBOL_INDEX_BITS];
uint8_t small_lengths[SMALL_LENGTHS_SIZE];
uint16_t small_table[1 << SMALL_INDEX_BITS];

// The symbol whose code prefixes the stream's next 16 bits.
uint16_t look_up(const uint16_t* lookup, int index_bits, int16_t symbol_count) {
    return decode_code(lookup, index_bits, symbol_count, bit_input.bit_buffer);
}

// The next symbol of a code, its bits consumed: through the block's fast table where the fast
// tables serve (native builds), else through the careful table and lengths.
[[gnu::always_inline]] inline uint16_t decode_next(uint16_t (*fast_table)(uint16_t, uint8_t&), const uint16_t* lookup,
                                                   int index_bits, int16_t symbol_count, const uint8_t* lengths) {
    if constexpr (FAST_PATHS) {
        if (fast_tables_wanted()) {
            uint8_t length;
            uint16_t c = fast_table(bit_input.bit_buffer, length);
            refill_bits(length);
            return c;
        }
    }
    uint16_t c = look_up(lookup, index_bits, symbol_count);
    refill_bits(lengths[c]);
    return c;
}

// A single-symbol form: every entry of the table is the symbol, and no length is set, so
// decoding it consumes no bits. A symbol outside the code is bad data.
void fill_single_symbol(uint16_t symbol, int16_t symbol_count, uint8_t* lengths, uint16_t* lookup, int entries) {
    if (symbol >= symbol_count) fatal(MSG_BAD_FILE_DATA);
    for (int16_t i = 0; i < symbol_count; ++i) lengths[i] = 0;
    for (int i = 0; i < entries; ++i) lookup[i] = symbol;
}

// Small-length form: 3 bits give 0 to 6; 111 is followed by a run of 1-bits, each adding one
// to 7, and a 0-bit. The run is looked for in bit_buffer only, bits 12 down to 0, so the form
// can say up to 20. A length above 16 belongs to no code: it is bad data at once (the table
// builder would refuse it anyway), and no refill of more than 16 bits is ever made.
uint8_t read_small_length() {
    uint16_t bit_buffer = bit_input.bit_buffer;
    uint8_t length = static_cast<uint8_t>(bit_buffer >> 13);
    if (length < 7) {
        refill_bits(3);
        return length;
    }
    for (uint16_t mask = 1u << 12; mask != 0 && (bit_buffer & mask) != 0; mask >>= 1) ++length;
    if (length > MAX_CODE_LENGTH) fatal(MSG_BAD_FILE_DATA);
    refill_bits(static_cast<uint8_t>(length - 3));
    return length;
}

void read_small_lengths(int16_t symbol_count, uint8_t count_bits, int zero_run_after) {
    int count = read_bits(count_bits);
    if (count == 0) {
        fill_single_symbol(read_bits(count_bits), symbol_count, small_lengths, small_table, 1 << SMALL_INDEX_BITS);
        return;
    }
    // A count above the code's symbol count (the 5 bits allow 31) names lengths that no
    // symbol has: bad data, refused before anything is stored.
    if (count > symbol_count) fatal(MSG_BAD_FILE_DATA);
    int i = 0;
    while (i < count) {
        small_lengths[i++] = read_small_length();
        if (i == zero_run_after)
            for (int z = read_bits(2); z > 0 && i < symbol_count; --z) small_lengths[i++] = 0;
    }
    for (; i < symbol_count; ++i) small_lengths[i] = 0;
    // Where the fast tables serve, the careful distance table is not needed: the code is only
    // judged here, by the careful builder's rule.
    if constexpr (FAST_PATHS) {
        if (symbol_count == DISTANCE_CODE_COUNT && fast_tables_wanted()) {
            uint16_t per_length[MAX_CODE_LENGTH + 1] = {};
            for (int16_t s = 0; s < symbol_count; ++s) ++per_length[small_lengths[s]];
            check_code_counts(per_length);
            return;
        }
    }
    build_decode_table(symbol_count, small_lengths, SMALL_INDEX_BITS, small_table, 1 << SMALL_INDEX_BITS);
}

void read_symbol_lengths() {
    int count = read_bits(SYMBOL_COUNT_BITS);
    if (count == 0) {
        fill_single_symbol(read_bits(SYMBOL_COUNT_BITS), SYMBOL_CODE_COUNT, symbol_lengths, symbol_table,
                           1 << SYMBOL_INDEX_BITS);
        if constexpr (FAST_PATHS) {
            if (fast_tables_wanted()) prepare_fast_symbols(symbol_lengths, symbol_table, true);
        }
        return;
    }
    // The 9 bits allow 511, one more than there are symbols: bad data.
    if (count > SYMBOL_CODE_COUNT) fatal(MSG_BAD_FILE_DATA);
    int i = 0;
    if constexpr (FAST_PATHS) i = fast_symbol_lengths(symbol_lengths, count, small_lengths, small_table);
    while (i < count) {
        uint16_t c = look_up(small_table, SMALL_INDEX_BITS, BITLEN_CODE_COUNT);
        refill_bits(small_lengths[c]);
        if (c > 2) {
            symbol_lengths[i++] = static_cast<uint8_t>(c - 2);
            continue;
        }
        int run = c == 0 ? 1 : c == 1 ? 3 + read_bits(4) : 20 + read_bits(9);
        // A run may carry i past count (reading then stops) but never past the table.
        for (; run > 0 && i < SYMBOL_CODE_COUNT; --run) symbol_lengths[i++] = 0;
    }
    for (; i < SYMBOL_CODE_COUNT; ++i) symbol_lengths[i] = 0;
    // Where the fast tables serve, the careful symbol table is not needed: the fast builder
    // judges the code as the careful one would.
    if constexpr (FAST_PATHS) {
        if (fast_tables_wanted()) {
            prepare_fast_symbols(symbol_lengths, symbol_table, false);
            return;
        }
    }
    build_decode_table(SYMBOL_CODE_COUNT, symbol_lengths, SYMBOL_INDEX_BITS, symbol_table, 1 << SYMBOL_INDEX_BITS);
}

}  // namespace

BlockState block_state;

void start_decoding(uint32_t compressed_size) {
    block_state.remaining = 0;
    start_bits(compressed_size);
}

uint16_t decode_symbol() {
    if (block_state.remaining == 0) {
        block_state.remaining = read_bits(16);
        read_small_lengths(BITLEN_CODE_COUNT, SMALL_COUNT_BITS, BITLEN_ZERO_RUN_AFTER);
        read_symbol_lengths();
        read_small_lengths(DISTANCE_CODE_COUNT, SMALL_COUNT_BITS, NO_ZERO_RUN);
        if constexpr (FAST_PATHS) {
            if (fast_tables_wanted()) prepare_fast_distances(small_lengths, small_table);
        }
    }
    --block_state.remaining;
    return decode_next(fast_table_symbol, symbol_table, SYMBOL_INDEX_BITS, SYMBOL_CODE_COUNT, symbol_lengths);
}

uint16_t decode_distance() {
    uint16_t c = decode_next(fast_table_distance, small_table, SMALL_INDEX_BITS, DISTANCE_CODE_COUNT, small_lengths);
    if (c == 0) return 0;
    return static_cast<uint16_t>((1u << (c - 1)) + read_bits(static_cast<uint8_t>(c - 1)));
}

}  // namespace vez
