// Compression of one entry's data: LZ77 matching within the 26624-byte window, then blocks of
// static prefix codes (encoder.h). The data is compressed in pieces of PIECE_SIZE bytes, each
// primed with the window before it and ending at a block boundary, so that pieces can be
// compressed side by side (parallel_compressor.h) and their bit streams joined into the same
// bytes as compress() gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common.h"
#include "tokens.h"

namespace vez::pack {

inline constexpr int MIN_LEVEL = 1;
inline constexpr int MAX_LEVEL = 9;
inline constexpr int DEFAULT_LEVEL = 6;

// The tokens of data at a level of 1 (fastest) to 9 (smallest). Matches are 3..256 bytes,
// reach at most 26624 bytes back and never before the start of data.
std::vector<Token> tokenize(std::span<const std::uint8_t> data, int level);

// Told now and then, while data is compressed, how many of its bytes are through (for a
// progress display): about every 64 KiB at levels 1 to 6, every 512 KiB at levels 7 to 9.
using ConsumedCallback = std::function<void(std::size_t consumed)>;

// The input bytes of each piece (the last piece of an entry may be shorter).
inline constexpr std::size_t PIECE_SIZE = std::size_t{1} << 20;

// A piece's blocks: bits bits, packed from the top bit of bytes[0] on.
struct CompressedPiece {
    Bytes bytes;
    std::size_t bits = 0;
};

// data[begin, end) compressed at a level of 1 to 9, its matches reaching back into the window
// before begin. The decoder must have decoded data[0, begin) first. consumed is told the bytes of
// the piece through.
CompressedPiece compress_piece(std::span<const std::uint8_t> data, std::size_t begin, std::size_t end, int level,
                               const ConsumedCallback& consumed = {});

// The number of pieces data of size bytes is cut into.
inline std::size_t piece_count(std::size_t size) { return (size + PIECE_SIZE - 1) / PIECE_SIZE; }

// data compressed at a level of 1 to 9 (throws std::invalid_argument for others): its pieces'
// bit streams one after another.
Bytes compress(std::span<const std::uint8_t> data, int level, const ConsumedCallback& consumed = {});

}  // namespace vez::pack
