#include "optimal_parser.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "prefix_codes.h"

namespace vez::pack {

CostModel CostModel::initial() {
    static const CostModel start = [] {
        CostModel model;
        for (int s = 0; s < 256; ++s) model.symbol[static_cast<std::size_t>(s)] = 8 * SCALE;
        for (int length = MIN_MATCH; length <= MAX_MATCH; ++length) {
            // Short matches are common, long ones rare.
            double bits = 5.0 + std::log2(static_cast<double>(length - 1)) * 1.5;
            model.symbol[static_cast<std::size_t>(length + MATCH_LENGTH_BIAS)] =
                static_cast<std::uint32_t>(bits * SCALE);
        }
        for (std::size_t c = 0; c < DISTANCE_CODE_COUNT; ++c) model.distance[c] = 4 * SCALE;
        return model;
    }();
    return start;
}

namespace {

// Costs from frequencies as the entropy of each symbol, capped at the longest code; a symbol
// that does not occur costs two bits more than one that occurs once.
template <std::size_t N>
void entropy_costs(const std::array<std::uint32_t, N>& frequencies, std::array<std::uint32_t, N>& costs) {
    double total = 0;
    for (std::uint32_t f : frequencies) total += f;
    if (total == 0) total = 1;
    double unseen = std::min(std::log2(total) + 2.0, static_cast<double>(MAX_CODE_LENGTH + 2));
    for (std::size_t s = 0; s < N; ++s) {
        double bits = frequencies[s] == 0 ? unseen : std::log2(total / frequencies[s]);
        bits = std::clamp(bits, 0.5, static_cast<double>(MAX_CODE_LENGTH + 2));
        costs[s] = static_cast<std::uint32_t>(bits * CostModel::SCALE + 0.5);
    }
    // The code lengths the block's code would give, where they differ from the entropy, are
    // closer to what the symbols cost: three parts of them to one of the entropy.
    std::size_t used = 0;
    for (std::uint32_t f : frequencies) used += f != 0;
    if (used < 2) return;
    const std::vector<std::uint8_t> lengths = code_lengths(frequencies, MAX_CODE_LENGTH);
    for (std::size_t s = 0; s < N; ++s)
        if (frequencies[s] != 0) costs[s] = (costs[s] + 3 * lengths[s] * CostModel::SCALE + 2) / 4;
}

CostModel counted_model(std::span<const Token> tokens) {
    TokenCounts counts;
    counts.add(tokens);
    CostModel model;
    entropy_costs(counts.symbols, model.symbol);
    entropy_costs(counts.classes, model.distance);
    return model;
}

}  // namespace

CostModel CostModel::from_tokens(std::span<const Token> tokens) {
    // The models of the last few small runs of tokens, on this thread: a stretch of one block
    // (a small entry) is modelled as a stretch and again as its block.
    using KeptModels = KeptByTokens<CostModel, 2>;
    if (tokens.size() > KeptModels::MAX_TOKENS) return counted_model(tokens);
    thread_local KeptModels kept;
    if (const CostModel* model = kept.find(tokens)) return *model;
    return kept.add(tokens, counted_model(tokens));
}

void MatchCache::fill(BinaryTreeMatchFinder& finder, std::size_t begin, std::size_t end, int nice_length) {
    begin_ = begin;
    end_ = end;
    matches_.clear();
    offsets_.assign(1, 0);
    offsets_.reserve(end - begin + 1);
    std::size_t pos = begin;
    while (pos < end) {
        std::size_t first = matches_.size();
        int longest = finder.find(pos, matches_);
        // Matches may not run past the stretch: cut them, dropping those that become too short
        // or no longer than the one before.
        std::size_t room = end - pos;
        std::size_t kept = first;
        for (std::size_t i = first; i < matches_.size(); ++i) {
            FoundMatch m = matches_[i];
            if (m.length > room) m.length = static_cast<std::uint16_t>(room);
            if (m.length < MIN_MATCH || (kept > first && matches_[kept - 1].length >= m.length)) continue;
            matches_[kept++] = m;
        }
        matches_.resize(kept);
        offsets_.push_back(static_cast<std::uint32_t>(matches_.size()));
        ++pos;
        // Inside a match as long as the search allows, the positions it covers are only put in
        // the tree: a parse will rarely want to stop there, and searching them is slow on
        // repetitive data.
        if (longest >= nice_length) {
            std::size_t skip_to = std::min(end, pos - 1 + static_cast<std::size_t>(longest));
            for (; pos < skip_to; ++pos) {
                finder.skip(pos);
                offsets_.push_back(static_cast<std::uint32_t>(matches_.size()));
            }
        }
    }
}

namespace {

// Reaching the positions length (from..to) bytes on by a match of each length: a cost of base
// plus the length's own cost, taken where it is below the cost found so far. Without branches
// and on arrays that do not overlap, so that the compiler relaxes several lengths at once.
void relax_lengths(std::int32_t* __restrict cost, std::uint32_t* __restrict how,
                   const std::int32_t* __restrict length_cost, int from, int to, std::int32_t base,
                   std::uint16_t value) {
    for (int length = from; length <= to; ++length) {
        const std::int32_t total = base + length_cost[length];
        const bool better = total < cost[length];
        cost[length] = better ? total : cost[length];
        how[length] = better ? static_cast<std::uint32_t>(length) << 16 | value : how[length];
    }
}

}  // namespace

std::vector<Token> optimal_parse(std::span<const std::uint8_t> data, const MatchCache& cache, std::size_t from,
                                 std::size_t to, const CostModel& model) {
    const std::size_t n = to - from;
    // Costs are summed in 32 bits: at most 18 bits (in sixteenths) a byte over 4 MiB fits.
    if (n > MAX_PARSE) throw std::invalid_argument("optimal_parse: more than 4 MiB at once");
    constexpr std::int32_t INFINITE = std::numeric_limits<std::int32_t>::max();
    // How each position is reached best: its cost, and the token ending there, its length (1 a
    // literal) in the high half of how and a match's distance value in the low half.
    std::vector<std::int32_t> cost(n + 1, INFINITE);
    std::vector<std::uint32_t> how(n + 1, 0);
    cost[0] = 0;
    std::array<std::int32_t, MAX_MATCH + 1> length_cost{};
    for (int length = MIN_MATCH; length <= MAX_MATCH; ++length)
        length_cost[static_cast<std::size_t>(length)] =
            static_cast<std::int32_t>(model.symbol[static_cast<std::size_t>(length + MATCH_LENGTH_BIAS)]);
    const std::uint8_t* bytes = data.data() + from;
    for (std::size_t i = 0; i < n; ++i) {
        std::int32_t* const cost_at = cost.data() + i;
        std::uint32_t* const how_at = how.data() + i;
        const std::int32_t here = cost_at[0];
        const std::int32_t literal = here + static_cast<std::int32_t>(model.symbol[bytes[i]]);
        if (literal < cost_at[1]) {
            cost_at[1] = literal;
            how_at[1] = 1u << 16;
        }
        int shorter = MIN_MATCH - 1;
        const int room = static_cast<int>(std::min<std::size_t>(n - i, MAX_MATCH));
        for (const FoundMatch& m : cache.at(from + i)) {
            const int longest = std::min<int>(m.length, room);
            const std::uint16_t value = static_cast<std::uint16_t>(m.distance - 1);
            // This is the nearest match for every length above the previous match's.
            relax_lengths(cost_at, how_at, length_cost.data(), shorter + 1, longest,
                          here + static_cast<std::int32_t>(model.distance_cost(value)), value);
            shorter = std::max(shorter, longest);
        }
    }
    std::vector<Token> tokens;
    for (std::size_t i = n; i > 0;) {
        const std::uint16_t length = static_cast<std::uint16_t>(how[i] >> 16);
        if (length == 1)
            tokens.push_back(Token::literal(data[from + i - 1]));
        else
            tokens.push_back(Token::match(length, static_cast<std::uint16_t>(how[i] & 0xFFFF)));
        i -= length;
    }
    std::reverse(tokens.begin(), tokens.end());
    return tokens;
}

}  // namespace vez::pack
