// Where one block of codes should end and the next begin: a new block costs a header but
// lets the codes follow data whose statistics change (code and data in one binary, text
// after a table). Blocks hold at most 65536 tokens.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "tokens.h"

namespace vez::pack {

// An estimate of the bits a block of these tokens takes: the entropy of its symbols and
// distance classes, the offset bits, and a header for the symbols it uses.
double estimated_block_bits(std::span<const Token> tokens);

// The token counts of successive blocks covering all the tokens. Each cut is placed where the
// estimate gains most, and kept only when the two blocks cost less than one (always when a
// block would hold more than 65536 tokens): by the encoder's exact count when exact, and then
// by more than 32 bytes (a block costs the decoder time as well), else by the estimate. Blocks
// are never cut below min_block tokens.
std::vector<std::size_t> split_blocks(std::span<const Token> tokens, std::size_t min_block, bool exact);

// The quick way: pieces of piece tokens (at most 65536), each joined to the block before it
// while the estimate says one block costs less than two.
std::vector<std::size_t> merge_blocks(std::span<const Token> tokens, std::size_t piece);

}  // namespace vez::pack
