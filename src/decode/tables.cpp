// Decode tables from code lengths. Codes are canonical (as in RFC 1951, 3.2.2): shorter codes
// first, within one length in symbol order. A code of length l up to index_bits fills the
// 2^(index_bits - l) table entries it prefixes; longer codes hang from their table entry in
// trees of two-way nodes numbered from symbol_count upward.
#include "console/console.h"
#include "console/messages.h"
#include "decode/decoder.h"

namespace vez {

namespace {

// Two-way nodes for the codes longer than a table's index bits; an entry at or above the
// symbol count names a node, below it a symbol.
uint16_t tree_left[TREE_NODES];
uint16_t tree_right[TREE_NODES];

}  // namespace

// A table entry, then tree links for codes longer than the index bits. Complete codes (the
// builder admits no others) end every walk on a symbol, since each link leads to a newer node
// or a symbol.
uint16_t decode_code(const uint16_t* lookup, int index_bits, int16_t symbol_count, uint16_t value) {
    uint16_t c = lookup[value >> (16 - index_bits)];
    for (uint16_t mask = static_cast<uint16_t>(1u << (15 - index_bits)); c >= symbol_count; mask >>= 1)
        c = (value & mask) != 0 ? tree_right[c] : tree_left[c];
    return c;
}

void check_code_counts(const uint16_t* codes_per_length) {
    // Only a code that covers the 16-bit code space exactly once is accepted. That also
    // refuses an all-zero set (which would leave the table as an earlier block left it) and
    // over-full sets (which could need more nodes than the trees hold).
    const uint32_t CODE_SPACE = 0x10000UL;  // the 16-bit values a complete code covers once
    uint32_t coverage = 0;
    for (int l = 1; l <= MAX_CODE_LENGTH; ++l)
        coverage += static_cast<uint32_t>(codes_per_length[l]) << (MAX_CODE_LENGTH - l);
    if (coverage != CODE_SPACE) fatal(MSG_BAD_FILE_DATA);
}

void build_decode_table(int16_t symbol_count, const uint8_t* code_lengths, int index_bits, uint16_t* lookup,
                        uint16_t lookup_entries) {
    uint16_t codes_per_length[MAX_CODE_LENGTH + 1] = {};
    uint16_t code_cursor[MAX_CODE_LENGTH + 2];
    uint16_t code_span[MAX_CODE_LENGTH + 1];
    // Lengths above 16 belong to no code.
    for (int16_t s = 0; s < symbol_count; ++s) {
        uint8_t length = code_lengths[s];
        if (length > MAX_CODE_LENGTH) fatal(MSG_BAD_FILE_DATA);
        ++codes_per_length[length];
    }
    check_code_counts(codes_per_length);

    // Code positions, left-aligned in 16 bits and counted modulo 65536 (the unsigned shift
    // wraps the same way where int has 16 bits).
    code_cursor[1] = 0;
    for (int l = 1; l <= MAX_CODE_LENGTH; ++l) {
        uint16_t covered = static_cast<uint16_t>(static_cast<unsigned>(codes_per_length[l]) << (MAX_CODE_LENGTH - l));
        code_cursor[l + 1] = static_cast<uint16_t>(code_cursor[l] + covered);
    }

    int shift = MAX_CODE_LENGTH - index_bits;
    for (int l = 1; l <= index_bits; ++l) {
        code_cursor[l] = static_cast<uint16_t>(code_cursor[l] >> shift);
        code_span[l] = static_cast<uint16_t>(1u << (index_bits - l));
    }
    for (int l = index_bits + 1; l <= MAX_CODE_LENGTH; ++l) code_span[l] = static_cast<uint16_t>(1u << (16 - l));

    // Entries that no short code covers become tree roots; 0 marks "no node yet".
    uint16_t first = static_cast<uint16_t>(code_cursor[index_bits + 1] >> shift);
    if (first != 0)
        for (uint16_t i = first; i < lookup_entries; ++i) lookup[i] = 0;

    uint16_t next_node = static_cast<uint16_t>(symbol_count);
    uint16_t branch_mask = static_cast<uint16_t>(1u << (15 - index_bits));
    for (int16_t s = 0; s < symbol_count; ++s) {
        uint8_t length = code_lengths[s];
        if (length == 0) continue;
        uint16_t code = code_cursor[length];
        code_cursor[length] = static_cast<uint16_t>(code + code_span[length]);
        if (length <= index_bits) {
            if (code + code_span[length] > lookup_entries) fatal(MSG_BAD_FILE_DATA);
            for (uint16_t i = 0; i < code_span[length]; ++i) lookup[code + i] = static_cast<uint16_t>(s);
            continue;
        }
        uint16_t* slot = &lookup[code >> shift];
        for (int depth = length - index_bits; depth > 0; --depth) {
            if (*slot == 0) {
                tree_left[next_node] = 0;
                tree_right[next_node] = 0;
                *slot = next_node++;
            }
            slot = (code & branch_mask) != 0 ? &tree_right[*slot] : &tree_left[*slot];
            code = static_cast<uint16_t>(code << 1);
        }
        *slot = static_cast<uint16_t>(s);
    }
}

}  // namespace vez
