// Near-optimal parsing: the tokens of a stretch of data that cost the fewest bits under a
// model of what each literal, match length and distance class costs, found by a shortest
// path over the positions with every match the finder reports. Iterating (parse, take the
// resulting code lengths as the new model, parse again) converges on a parse that fits the
// block's own codes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "format.h"
#include "match_finder.h"
#include "tokens.h"

namespace vez::pack {

// Bit costs in sixteenths of a bit.
struct CostModel {
    static constexpr std::uint32_t SCALE = 16;
    std::array<std::uint32_t, SYMBOL_CODE_COUNT> symbol{};      // literals and match lengths
    std::array<std::uint32_t, DISTANCE_CODE_COUNT> distance{};  // class code plus offset bits

    // A start for data not yet seen: literals 8 bits, lengths and classes a few bits more.
    static CostModel initial();
    // The costs of the prefix codes these tokens would get in a block of their own; symbols
    // that do not occur cost a little more than the rarest that do.
    static CostModel from_tokens(std::span<const Token> tokens);

    // A distance value's class and offset bits.
    std::uint32_t distance_cost(std::uint16_t distance_value) const {
        int c = distance_class(distance_value);
        return distance[static_cast<std::size_t>(c)] + SCALE * static_cast<std::uint32_t>(offset_bit_count(c));
    }
    std::uint32_t match_cost(int length, std::uint16_t distance_value) const {
        return symbol[static_cast<std::size_t>(length + MATCH_LENGTH_BIAS)] + distance_cost(distance_value);
    }
};

// The matches of every position of a stretch, found once and parsed many times.
class MatchCache {
public:
    // Runs the finder over data[begin, end); the finder must have seen every position before
    // begin. Matches are cut at end.
    void fill(BinaryTreeMatchFinder& finder, std::size_t begin, std::size_t end, int nice_length);

    std::size_t begin() const { return begin_; }
    std::size_t end() const { return end_; }
    std::span<const FoundMatch> at(std::size_t pos) const {
        std::size_t i = pos - begin_;
        return {matches_.data() + offsets_[i], offsets_[i + 1] - offsets_[i]};
    }

private:
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::vector<FoundMatch> matches_;
    std::vector<std::uint32_t> offsets_;
};

// The most bytes one parse covers.
inline constexpr std::size_t MAX_PARSE = std::size_t{1} << 22;

// The cheapest tokens for data[from, to) (at most MAX_PARSE bytes) under the model, using the
// cached matches.
std::vector<Token> optimal_parse(std::span<const std::uint8_t> data, const MatchCache& cache, std::size_t from,
                                 std::size_t to, const CostModel& model);

}  // namespace vez::pack
