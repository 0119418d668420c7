// The compressed entry format, written: a bit writer (most significant bit first), tokens
// (literals and matches), optimal length-limited prefix codes, and blocks with their three
// code descriptions. Everything the extractor accepts can be produced here, the rare forms
// included, so that tests can reach every path of its decoder.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "archive_writer.h"

namespace vez::pack {

inline constexpr int MAX_CODE_LENGTH = 16;
inline constexpr int SYMBOL_CODE_COUNT = 510;  // literals 0-255, matches of 3-256 bytes
inline constexpr int BITLEN_CODE_COUNT = 19;
inline constexpr int DISTANCE_CODE_COUNT = 17;
inline constexpr std::uint16_t FIRST_MATCH_SYMBOL = 256;
inline constexpr int MATCH_LENGTH_BIAS = 253;  // match length = symbol - 253
inline constexpr int MIN_MATCH = 3;
inline constexpr int MAX_MATCH = 256;
inline constexpr std::uint16_t MAX_DISTANCE = 26623;    // distance value d copies from d + 1 back
inline constexpr std::size_t MAX_BLOCK_TOKENS = 65536;  // written as block size 0

// Bits most significant first, packed into bytes from their top bit down.
class BitWriter {
public:
    // The low count bits of bits (count 0 to 32), the highest of them first.
    void put(std::uint32_t bits, int count);
    std::size_t bit_count() const { return bytes_.size() * 8 + static_cast<std::size_t>(pending_bits_); }
    // The bytes written, the last one padded with zero bits; the writer is empty afterwards.
    Bytes finish();

private:
    Bytes bytes_;
    std::uint32_t pending_ = 0;  // the low pending_bits_ bits are not yet a whole byte
    int pending_bits_ = 0;
};

// One symbol of the symbol code. symbol 0..255: that literal byte; 256..509: a match of
// symbol - 253 bytes (3..256) copying from distance + 1 bytes back (distance 0..26623).
struct Token {
    std::uint16_t symbol;
    std::uint16_t distance;

    static constexpr Token literal(std::uint8_t byte) { return Token{byte, 0}; }
    static constexpr Token match(int length, std::uint16_t distance) {
        if (length < MIN_MATCH || length > MAX_MATCH) throw std::invalid_argument("match length out of 3..256");
        return Token{static_cast<std::uint16_t>(length + MATCH_LENGTH_BIAS), distance};
    }
    constexpr bool is_match() const { return symbol >= FIRST_MATCH_SYMBOL; }
    constexpr int length() const { return is_match() ? symbol - MATCH_LENGTH_BIAS : 1; }
    friend constexpr bool operator==(const Token&, const Token&) = default;
};

// Distance classes: class 0 is the value 0; class c (1..16) covers 2^(c-1) .. 2^c - 1 and is
// followed by c - 1 offset bits holding the value minus 2^(c-1).
int distance_class(std::uint16_t d);
inline constexpr int offset_bit_count(int distance_class) { return distance_class > 0 ? distance_class - 1 : 0; }
inline constexpr std::uint16_t offset_bits(std::uint16_t d, int distance_class) {
    return distance_class > 1 ? static_cast<std::uint16_t>(d - (1u << (distance_class - 1))) : 0;
}

// Optimal prefix-code lengths of at most max_length bits for these frequencies (package-merge);
// 0 for symbols of frequency 0. With two or more symbols used the lengths form a complete code;
// a single used symbol gets length 1. Throws std::invalid_argument when 2^max_length is below
// the number of used symbols.
std::vector<std::uint8_t> code_lengths(std::span<const std::uint32_t> frequencies, int max_length);

// The canonical codes of these lengths (shorter codes first, within a length in symbol order),
// right-aligned; 0 for length 0.
std::vector<std::uint16_t> canonical_codes(std::span<const std::uint8_t> lengths);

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

// The bytes the tokens stand for (matches may not reach before the first byte).
Bytes expand_tokens(std::span<const Token> tokens);

}  // namespace vez::pack
