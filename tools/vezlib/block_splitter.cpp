#include "block_splitter.h"

#include <array>
#include <bit>
#include <cmath>
#include <limits>

namespace vez::pack {

namespace {

// c * log2(c), from a table for the counts that one stretch of tokens gives.
double c_log_c(std::uint32_t c) {
    static const std::vector<float> table = [] {
        std::vector<float> t(std::size_t{1} << 18);
        for (std::size_t i = 1; i < t.size(); ++i)
            t[i] = static_cast<float>(static_cast<double>(i) * std::log2(static_cast<double>(i)));
        return t;
    }();
    if (c < table.size()) return table[c];
    return c * std::log2(static_cast<double>(c));
}

// Counts of one kind of symbol, with their entropy kept up to date as tokens come and go:
// total * log2(total) - sum of c * log2(c) bits, plus header bits for each symbol in use.
template <std::size_t N>
class EntropyTally {
public:
    explicit EntropyTally(double header_bits) : header_bits_(header_bits) {}

    void change(std::size_t symbol, int delta) {
        std::uint32_t& c = counts_[symbol];
        sum_ -= c_log_c(c);
        used_ -= c != 0;
        c = static_cast<std::uint32_t>(static_cast<int>(c) + delta);
        sum_ += c_log_c(c);
        used_ += c != 0;
        total_ = static_cast<std::uint32_t>(static_cast<int>(total_) + delta);
    }

    double bits() const { return total_ == 0 ? 0 : c_log_c(total_) - sum_ + used_ * header_bits_; }

private:
    std::array<std::uint32_t, N> counts_{};
    double header_bits_;
    double sum_ = 0;
    int used_ = 0;
    std::uint32_t total_ = 0;
};

// The estimate for a run of tokens: symbols, distance classes and offset bits.
class Tally {
public:
    void add(const Token& t, int sign) {
        symbols_.change(t.symbol, sign);
        if (t.is_match()) {
            int c = std::bit_width(t.distance);  // the distance class
            classes_.change(static_cast<std::size_t>(c), sign);
            offset_bits_ += sign * (c > 0 ? c - 1 : 0);
        }
    }

    double bits() const { return symbols_.bits() + classes_.bits() + offset_bits_ + BLOCK_OVERHEAD_BITS; }

private:
    static constexpr double BLOCK_OVERHEAD_BITS = 40;  // block size, counts, small codes
    EntropyTally<SYMBOL_CODE_COUNT> symbols_{5.0};
    EntropyTally<DISTANCE_CODE_COUNT> classes_{4.0};
    double offset_bits_ = 0;
};

double exact_bits(std::span<const Token> tokens) {
    if (tokens.size() > MAX_BLOCK_TOKENS) return std::numeric_limits<double>::infinity();
    return static_cast<double>(block_cost_bits(tokens));
}

void split(std::span<const Token> tokens, std::size_t min_block, bool exact, std::vector<std::size_t>& out) {
    const std::size_t n = tokens.size();
    const bool must = n > MAX_BLOCK_TOKENS;
    if (n < 2 * min_block && !must) {
        out.push_back(n);
        return;
    }
    // Scan the cut points with running tallies of both sides. Too many tokens for one block:
    // the best cut is taken whatever it gains, and the parts are cut further.
    Tally left;
    Tally right;
    for (const Token& t : tokens) right.add(t, +1);
    const double whole = right.bits();
    const std::size_t step = std::max<std::size_t>(n / 256, 64);
    // A forced cut is kept to the middle half: near an end it would leave a small block,
    // taken without any check, and a part nearly as long as before.
    const std::size_t lowest = must ? std::max(min_block, n / 4) : std::min(min_block, n / 2);
    const std::size_t highest = n - lowest;
    double best = std::numeric_limits<double>::infinity();
    std::size_t best_cut = n / 2;
    std::size_t position = 0;
    for (std::size_t cut = lowest; cut <= highest; cut += step) {
        for (; position < cut; ++position) {
            left.add(tokens[position], +1);
            right.add(tokens[position], -1);
        }
        double bits = left.bits() + right.bits();
        if (bits < best) {
            best = bits;
            best_cut = cut;
        }
    }
    std::span<const Token> head = tokens.first(best_cut);
    std::span<const Token> tail = tokens.subspan(best_cut);
    bool worth = exact ? exact_bits(head) + exact_bits(tail) < exact_bits(tokens) : best < whole;
    if (!must && !worth) {
        out.push_back(n);
        return;
    }
    split(head, min_block, exact, out);
    split(tail, min_block, exact, out);
}

// Symbol and class counts of a stretch, for the quick merging.
struct Counts {
    std::array<std::uint32_t, SYMBOL_CODE_COUNT> symbols{};
    std::array<std::uint32_t, DISTANCE_CODE_COUNT> classes{};
    std::size_t tokens = 0;

    void add(std::span<const Token> run) {
        for (const Token& t : run) {
            ++symbols[t.symbol];
            if (t.is_match()) ++classes[static_cast<std::size_t>(std::bit_width(t.distance))];
        }
        tokens += run.size();
    }
    void add(const Counts& other) {
        for (std::size_t i = 0; i < symbols.size(); ++i) symbols[i] += other.symbols[i];
        for (std::size_t i = 0; i < classes.size(); ++i) classes[i] += other.classes[i];
        tokens += other.tokens;
    }

    template <std::size_t N>
    static double entropy(const std::array<std::uint32_t, N>& counts, double header_bits) {
        double total = 0, sum = 0;
        int used = 0;
        for (std::uint32_t c : counts) {
            if (c == 0) continue;
            total += c;
            sum += c_log_c(c);
            ++used;
        }
        return total == 0 ? 0 : total * std::log2(total) - sum + used * header_bits;
    }
    // Offset bits are left out: they do not change with the cut.
    double bits() const { return entropy(symbols, 5.0) + entropy(classes, 4.0) + 40; }
};

}  // namespace

std::vector<std::size_t> merge_blocks(std::span<const Token> tokens, std::size_t piece) {
    std::vector<std::size_t> out;
    Counts block;
    double block_bits = 0;
    for (std::size_t at = 0; at < tokens.size(); at += piece) {
        Counts next;
        next.add(tokens.subspan(at, std::min(piece, tokens.size() - at)));
        double next_bits = next.bits();
        if (block.tokens != 0) {
            Counts joined = block;
            joined.add(next);
            double joined_bits = joined.bits();
            if (joined.tokens <= MAX_BLOCK_TOKENS && joined_bits < block_bits + next_bits) {
                block = joined;
                block_bits = joined_bits;
                continue;
            }
            out.push_back(block.tokens);
        }
        block = next;
        block_bits = next_bits;
    }
    if (block.tokens != 0) out.push_back(block.tokens);
    return out;
}

double estimated_block_bits(std::span<const Token> tokens) {
    Tally tally;
    for (const Token& t : tokens) tally.add(t, +1);
    return tally.bits();
}

std::vector<std::size_t> split_blocks(std::span<const Token> tokens, std::size_t min_block, bool exact) {
    std::vector<std::size_t> out;
    // Very long runs are taken in pieces of four full blocks, which keeps every scan short.
    constexpr std::size_t PIECE = 4 * MAX_BLOCK_TOKENS;
    for (std::size_t at = 0; at < tokens.size(); at += PIECE)
        split(tokens.subspan(at, std::min(PIECE, tokens.size() - at)), std::max<std::size_t>(min_block, 1), exact, out);
    return out;
}

}  // namespace vez::pack
