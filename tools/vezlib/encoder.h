// Blocks of compressed data, written: each block's three codes planned and described in their
// cheapest form, then its tokens. Everything the extractor accepts can be produced here, the
// rare forms included, so that tests can reach every path of its decoder.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "bit_writer.h"
#include "common.h"
#include "format.h"
#include "prefix_codes.h"
#include "tokens.h"

namespace vez::pack {

// A length (0..20) in the small-length form of the bit-length and distance codes: 3 bits for
// 0..6, else 111, length - 7 1-bits and a 0-bit.
void write_small_length(BitWriter& out, int length);

// How write_block describes a block's codes. The defaults give the cheapest header; the other
// settings force the forms that ordinary data rarely needs. A setting the block cannot honour
// throws std::invalid_argument.
struct BlockForms {
    // Code lengths to use instead of those built from the frequencies: empty, or exactly 510,
    // 17 or 19 entries forming a complete code that gives every used symbol a length. Up to 16
    // bits each, so symbol codes above 12 bits and distance or bit-length codes above 8 bits
    // can be written. A code given here is never written in the single-symbol form.
    std::vector<std::uint8_t> symbol_lengths{};
    std::vector<std::uint8_t> distance_lengths{};
    std::vector<std::uint8_t> bitlen_lengths{};
    // Require the single-symbol form of a code. The symbol code's needs a block of one symbol;
    // the distance code's needs matches of at most one distance class; the bit-length code's
    // needs symbol lengths that are all the same for symbols 0 .. count - 1 (count = 2^length)
    // and 0 after, or the symbol code in its single-symbol form. Without these flags the
    // single-symbol forms are still used wherever they are the cheapest.
    bool single_symbol_code = false;
    bool single_distance_code = false;
    bool single_bitlen_code = false;
    // The class written for a single-symbol distance code in a block without matches.
    std::uint8_t unused_distance_class = 0;
    // The 2-bit count of zero bit-length lengths written after the third one (0..3); -1 picks
    // the cheapest. The lengths it covers must be 0.
    int bitlen_zero_run = -1;
    // The highest bit-length code symbol used for runs of zero symbol lengths: 0 writes every
    // zero length by itself, 1 also allows runs of 3..18, 2 (the default) also runs of 20..531.
    int max_zero_run_symbol = 2;

    friend bool operator==(const BlockForms&, const BlockForms&) = default;
};

// What write_block chose, for tests that need to know a form was really used.
struct BlockReport {
    bool symbol_single = false;
    bool distance_single = false;
    bool bitlen_single = false;
    int symbol_count_field = 0;  // the 9-bit symbol-length count (0 in the single-symbol form)
    int bitlen_count_field = 0;
    int distance_count_field = 0;
    int bitlen_zero_run = -1;  // -1 when not written
    int max_symbol_length = 0;
    int max_distance_length = 0;
    int max_bitlen_length = 0;
    std::array<int, 3> zero_run_uses{};  // bit-length symbols 0, 1, 2 in the symbol lengths
    std::uint64_t header_bits = 0;
    std::uint64_t total_bits = 0;
};

// One block of 1..65536 tokens (65536 written as block size 0), codes built from the tokens'
// frequencies with lengths of at most 16 bits, header in its cheapest valid encoding.
void write_block(BitWriter& out, std::span<const Token> tokens, const BlockForms& forms = {},
                 BlockReport* report = nullptr);

// Exactly the bits write_block(tokens) with default forms appends.
std::uint64_t block_cost_bits(std::span<const Token> tokens);

// The tokens cut into blocks of at most max_block (1..65536) tokens, padded to a whole byte.
Bytes encode_tokens(std::span<const Token> tokens, std::size_t max_block = MAX_BLOCK_TOKENS);

}  // namespace vez::pack
