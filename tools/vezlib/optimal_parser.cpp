#include "optimal_parser.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vez::pack {

CostModel CostModel::initial() {
    CostModel model;
    for (int s = 0; s < 256; ++s) model.symbol[static_cast<std::size_t>(s)] = 8 * SCALE;
    for (int length = MIN_MATCH; length <= MAX_MATCH; ++length) {
        // Short matches are common, long ones rare.
        double bits = 5.0 + std::log2(static_cast<double>(length - 1)) * 1.5;
        model.symbol[static_cast<std::size_t>(length + MATCH_LENGTH_BIAS)] = static_cast<std::uint32_t>(bits * SCALE);
    }
    for (std::size_t c = 0; c < DISTANCE_CODE_COUNT; ++c) model.distance[c] = 4 * SCALE;
    return model;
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
}

}  // namespace

CostModel CostModel::from_tokens(std::span<const Token> tokens) {
    TokenCounts counts;
    counts.add(tokens);
    CostModel model;
    entropy_costs(counts.symbols, model.symbol);
    entropy_costs(counts.classes, model.distance);
    return model;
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

std::vector<Token> optimal_parse(std::span<const std::uint8_t> data, const MatchCache& cache, std::size_t from,
                                 std::size_t to, const CostModel& model) {
    const std::size_t n = to - from;
    constexpr std::uint32_t INFINITE = std::numeric_limits<std::uint32_t>::max();
    // How each position is reached best: its cost, the length of the token ending there (1 a
    // literal) and the distance value of a match.
    struct Step {
        std::uint32_t cost;
        std::uint16_t length;
        std::uint16_t distance;
    };
    std::vector<Step> steps(n + 1, Step{INFINITE, 0, 0});
    steps[0].cost = 0;
    const std::uint32_t* length_cost = model.symbol.data() + MATCH_LENGTH_BIAS;
    const std::uint8_t* bytes = data.data() + from;
    for (std::size_t i = 0; i < n; ++i) {
        Step* const next = steps.data() + i;
        const std::uint32_t here = next[0].cost;
        const std::uint32_t literal = here + model.symbol[bytes[i]];
        if (literal < next[1].cost) next[1] = {literal, 1, 0};
        int shorter = MIN_MATCH - 1;
        const int room = static_cast<int>(std::min<std::size_t>(n - i, MAX_MATCH));
        for (const FoundMatch& m : cache.at(from + i)) {
            const int longest = std::min<int>(m.length, room);
            const std::uint16_t value = static_cast<std::uint16_t>(m.distance - 1);
            const std::uint32_t base = here + model.distance_cost(value);
            // This is the nearest match for every length above the previous match's.
            for (int length = shorter + 1; length <= longest; ++length) {
                const std::uint32_t total = base + length_cost[length];
                if (total < next[length].cost) next[length] = {total, static_cast<std::uint16_t>(length), value};
            }
            shorter = std::max(shorter, longest);
        }
    }
    std::vector<Token> tokens;
    for (std::size_t i = n; i > 0;) {
        const Step& step = steps[i];
        if (step.length == 1)
            tokens.push_back(Token::literal(data[from + i - 1]));
        else
            tokens.push_back(Token::match(step.length, step.distance));
        i -= step.length;
    }
    std::reverse(tokens.begin(), tokens.end());
    return tokens;
}

}  // namespace vez::pack
