// Prefix codes of limited length: optimal code lengths for given frequencies (package-merge),
// and the canonical codes those lengths stand for.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vez::pack {

// Optimal prefix-code lengths of at most max_length bits for these frequencies (package-merge);
// 0 for symbols of frequency 0. With two or more symbols used the lengths form a complete code;
// a single used symbol gets length 1. Throws std::invalid_argument when 2^max_length is below
// the number of used symbols.
std::vector<std::uint8_t> code_lengths(std::span<const std::uint32_t> frequencies, int max_length);

// How many symbols have a frequency above 0.
int used_symbols(std::span<const std::uint32_t> frequencies);

// A code of one used symbol is incomplete (its one length-1 code leaves half the space
// empty): with a single used symbol, gives symbol 1 (0 when that is the one) a frequency too,
// so that code_lengths makes a complete code.
void pair_single_symbol(std::span<std::uint32_t> frequencies);

// The canonical codes of these lengths (shorter codes first, within a length in symbol order),
// right-aligned; 0 for length 0.
std::vector<std::uint16_t> canonical_codes(std::span<const std::uint8_t> lengths);

// Whether these lengths (at most 16 bits each) cover the code space exactly once: what the
// stub demands of every code it reads.
bool is_complete_code(std::span<const std::uint8_t> lengths);

}  // namespace vez::pack
