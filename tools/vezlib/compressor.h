// Compression of one entry's data: LZ77 matching within the 26624-byte window, then blocks of
// static prefix codes (encoder.h).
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
// progress display): about every 64 KiB at levels 1 to 6, every 256 KiB at levels 7 to 9.
using ConsumedCallback = std::function<void(std::size_t consumed)>;

// data compressed at a level of 1 to 9 (throws std::invalid_argument for others).
Bytes compress(std::span<const std::uint8_t> data, int level, const ConsumedCallback& consumed = {});

}  // namespace vez::pack
