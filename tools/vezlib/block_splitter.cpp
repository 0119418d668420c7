#include "block_splitter.h"

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "encoder.h"

namespace vez::pack {

namespace {

// c * log2(c) for the counts that one stretch of tokens gives, made once at start-up so that
// the lookup needs no check.
std::vector<float> c_log_c_table() {
    std::vector<float> t(std::size_t{1} << 18);
    for (std::size_t i = 1; i < t.size(); ++i)
        t[i] = static_cast<float>(static_cast<double>(i) * std::log2(static_cast<double>(i)));
    return t;
}

const std::vector<float> C_LOG_C = c_log_c_table();

inline double c_log_c(std::uint32_t c) {
    if (c < C_LOG_C.size()) [[likely]]
        return C_LOG_C[c];
    return c * std::log2(static_cast<double>(c));
}

// What the estimate charges for the headers: bits for each symbol and each distance class a
// block uses, and for the block itself (block size, counts, the small codes).
constexpr double SYMBOL_HEADER_BITS = 5.0;
constexpr double CLASS_HEADER_BITS = 4.0;
constexpr double BLOCK_OVERHEAD_BITS = 40;

// A cut costs the decoder a block header's work (reading the code lengths and building the
// tables takes about as long as decoding a few hundred symbols): counted exactly, it is kept
// only when it saves more than 32 bytes.
constexpr double EXACT_CUT_SAVING_BITS = 256;

// The estimated bits of one code: the entropy of its symbols, from total * log2(total) and the
// sum of c * log2(c) over their counts c, plus header bits for each symbol in use.
double entropy_bits(double total_log_total, double sum_c_log_c, int used, double header_bits) {
    return total_log_total - sum_c_log_c + used * header_bits;
}

// Counts of one kind of symbol, with their estimate kept up to date as tokens come and go.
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

    double bits() const { return total_ == 0 ? 0 : entropy_bits(c_log_c(total_), sum_, used_, header_bits_); }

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
            int c = distance_class(t.distance);
            classes_.change(static_cast<std::size_t>(c), sign);
            offset_bits_ += sign * offset_bit_count(c);
        }
    }

    double bits() const { return symbols_.bits() + classes_.bits() + offset_bits_ + BLOCK_OVERHEAD_BITS; }

private:
    EntropyTally<SYMBOL_CODE_COUNT> symbols_{SYMBOL_HEADER_BITS};
    EntropyTally<DISTANCE_CODE_COUNT> classes_{CLASS_HEADER_BITS};
    double offset_bits_ = 0;
};

double exact_bits(std::span<const Token> tokens) {
    if (tokens.size() > MAX_BLOCK_TOKENS) return std::numeric_limits<double>::infinity();
    return static_cast<double>(block_cost_bits(tokens));
}

// whole_bits: the exact bits of tokens as one block, when the caller has counted them already
// (negative when not).
void split(std::span<const Token> tokens, std::size_t min_block, bool exact, std::vector<std::size_t>& out,
           double whole_bits = -1) {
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
    double head_bits = -1, tail_bits = -1;
    bool worth = best < whole;
    if (exact) {
        head_bits = exact_bits(head);
        tail_bits = exact_bits(tail);
        worth = head_bits + tail_bits + EXACT_CUT_SAVING_BITS < (whole_bits >= 0 ? whole_bits : exact_bits(tokens));
    }
    if (!must && !worth) {
        out.push_back(n);
        return;
    }
    split(head, min_block, exact, out, head_bits);
    split(tail, min_block, exact, out, tail_bits);
}

// The estimate for counts taken whole, for the quick merging. Offset bits are left out: they
// do not change with the cut.
template <std::size_t N>
double entropy_of(const std::array<std::uint32_t, N>& counts, double header_bits) {
    double total = 0, sum = 0;
    int used = 0;
    for (std::uint32_t c : counts) {
        if (c == 0) continue;
        total += c;
        sum += c_log_c(c);
        ++used;
    }
    return total == 0 ? 0 : entropy_bits(total * std::log2(total), sum, used, header_bits);
}

double estimated_bits(const TokenCounts& counts) {
    return entropy_of(counts.symbols, SYMBOL_HEADER_BITS) + entropy_of(counts.classes, CLASS_HEADER_BITS) +
           BLOCK_OVERHEAD_BITS;
}

}  // namespace

std::vector<std::size_t> merge_blocks(std::span<const Token> tokens, std::size_t piece) {
    std::vector<std::size_t> out;
    TokenCounts block;
    double block_bits = 0;
    for (std::size_t at = 0; at < tokens.size(); at += piece) {
        TokenCounts next;
        next.add(tokens.subspan(at, std::min(piece, tokens.size() - at)));
        double next_bits = estimated_bits(next);
        if (block.tokens != 0) {
            TokenCounts joined = block;
            joined.add(next);
            double joined_bits = estimated_bits(joined);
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
