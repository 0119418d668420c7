// Blocks planned and written: each block's three codes are planned for the fewest bits (or in
// the forms BlockForms asks for), the plan's size checked against what was written.
#include "encoder.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace vez::pack {

void write_small_length(BitWriter& out, int length) {
    if (length < 0 || length > 20) throw std::invalid_argument("small length " + std::to_string(length));
    if (length < 7) {
        out.put(static_cast<std::uint32_t>(length), 3);
        return;
    }
    // 111, one 1-bit for each step above 7, and the ending 0-bit: length - 3 bits.
    out.put(7, 3);
    out.put((1u << (length - 7)) - 1, length - 7);
    out.put(0, 1);
}

namespace {

constexpr std::uint64_t IMPOSSIBLE = std::numeric_limits<std::uint64_t>::max() / 4;

// The codes of every length limit from 5 to 16 bits, in that order, each given to take once:
// the limits at or above the longest length the frequencies need all give the same code.
template <class Take>
void each_limited_code(std::span<const std::uint32_t> frequencies, Take&& take) {
    std::vector<std::uint8_t> unlimited = code_lengths(frequencies, MAX_CODE_LENGTH);
    const int longest = unlimited.empty() ? 0 : *std::max_element(unlimited.begin(), unlimited.end());
    for (int limit = 5; limit < longest; ++limit) take(code_lengths(frequencies, limit));
    take(std::move(unlimited));
}

int small_length_bits(int length) { return length < 7 ? 3 : length - 3; }

// One item of the symbol-length description: a bit-length symbol and its extra value.
struct LengthItem {
    std::uint8_t symbol;
    std::uint16_t extra;
};

struct SmallCode {
    bool single = false;
    std::uint8_t single_symbol = 0;
    std::vector<std::uint8_t> lengths;  // when not single
    int count = 0;                      // the count field, when not single
};

struct Plan {
    std::size_t tokens = 0;
    SmallCode bitlen;
    int zero_run = -1;  // the bit-length code's zero-run field, or -1 when it is not written
    bool symbol_single = false;
    std::uint16_t symbol_single_symbol = 0;
    std::vector<std::uint8_t> symbol_lengths;
    int symbol_count = 0;
    std::vector<LengthItem> items;
    SmallCode distance;
    std::uint64_t header_bits = 0;
    std::uint64_t total_bits = 0;
};

void check_given(std::span<const std::uint8_t> lengths, std::span<const std::uint32_t> frequencies, const char* what) {
    if (lengths.size() != frequencies.size())
        throw std::invalid_argument(std::string(what) + " lengths: " + std::to_string(frequencies.size()) +
                                    " entries needed");
    if (!is_complete_code(lengths)) throw std::invalid_argument(std::string(what) + " lengths: not a complete code");
    for (std::size_t s = 0; s < lengths.size(); ++s)
        if (frequencies[s] != 0 && lengths[s] == 0)
            throw std::invalid_argument(std::string(what) + " lengths: used symbol " + std::to_string(s) +
                                        " has no code");
}

// Bit-length code lengths given by the caller: any of its symbols may go unused.
void check_given_bitlen(std::span<const std::uint8_t> lengths) {
    const std::vector<std::uint32_t> none_needed(BITLEN_CODE_COUNT, 0);
    check_given(lengths, none_needed, "bit-length");
}

int last_nonzero(std::span<const std::uint8_t> lengths) {
    int last = -1;
    for (std::size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s] != 0) last = static_cast<int>(s);
    return last;
}

// Header bits of a code in the small-length form (count and lengths; the zero run not included).
std::uint64_t small_form_bits(std::span<const std::uint8_t> lengths, int count, int skip_from, int skip_count) {
    std::uint64_t bits = SMALL_COUNT_BITS;
    for (int i = 0; i < count; ++i)
        if (i < skip_from || i >= skip_from + skip_count)
            bits += static_cast<std::uint64_t>(small_length_bits(lengths[static_cast<std::size_t>(i)]));
    return bits;
}

// The distance code as written, and its header bits plus the bits of the distance classes.
std::uint64_t plan_distance(SmallCode& code, std::span<const std::uint32_t> frequencies, const BlockForms& forms) {
    int classes_used = 0;
    int used_class = forms.unused_distance_class;
    for (int c = 0; c < DISTANCE_CODE_COUNT; ++c)
        if (frequencies[static_cast<std::size_t>(c)] != 0) {
            ++classes_used;
            used_class = c;
        }
    if (!forms.distance_lengths.empty()) {
        if (forms.single_distance_code) throw std::invalid_argument("distance code: both lengths and single form");
        check_given(forms.distance_lengths, frequencies, "distance");
        code.lengths = forms.distance_lengths;
    } else if (classes_used <= 1) {
        if (used_class >= 1 << SMALL_COUNT_BITS)
            throw std::invalid_argument("distance code: class does not fit 5 bits");
        code.single = true;
        code.single_symbol = static_cast<std::uint8_t>(used_class);
        return 2 * SMALL_COUNT_BITS;
    } else if (forms.single_distance_code) {
        throw std::invalid_argument("distance code: single form with several classes");
    }
    std::uint64_t best = IMPOSSIBLE;
    auto consider = [&](std::vector<std::uint8_t> lengths) {
        int count = last_nonzero(lengths) + 1;
        std::uint64_t bits = small_form_bits(lengths, count, 0, 0);
        for (int c = 0; c < DISTANCE_CODE_COUNT; ++c)
            bits += std::uint64_t{frequencies[static_cast<std::size_t>(c)]} * lengths[static_cast<std::size_t>(c)];
        if (bits < best) {
            best = bits;
            code.lengths = std::move(lengths);
            code.count = count;
        }
    };
    if (!forms.distance_lengths.empty()) {
        consider(forms.distance_lengths);
    } else {
        // Long small-code lengths cost more header bits; the limit that gives the fewest bits
        // in all is taken (17 symbols always fit 5 bits).
        each_limited_code(frequencies, consider);
    }
    return best;
}

// Cheapest split of every zero run length up to max_run, given the bit-length code's lengths.
std::vector<std::uint64_t> zero_run_costs(std::span<const std::uint8_t> bitlen_lengths, int max_run, int max_kind,
                                          std::vector<int>& choice) {
    const std::size_t runs = static_cast<std::size_t>(max_run) + 1;
    std::vector<std::uint64_t> cost(runs, IMPOSSIBLE);
    choice.assign(runs, 0);
    cost[0] = 0;
    // A run of r ends in a piece of k zeros of some kind, after the cheapest cut of r - k. All
    // pieces of one kind cost the same, so each kind keeps the cuts its pieces can follow in a
    // window: their ends, the cheapest first, of rising cost; of equal costs the latest (the
    // shortest piece) is kept, which is what trying k upwards would choose.
    struct Window {
        std::vector<int> ends;
        std::size_t first = 0;
    };
    std::array<Window, ZERO_RUNS.size()> windows;
    for (Window& w : windows) w.ends.reserve(runs);
    for (int r = 1; r <= max_run; ++r) {
        for (int kind = 0; kind <= max_kind; ++kind) {
            int code_bits = bitlen_lengths[static_cast<std::size_t>(kind)];
            if (code_bits == 0) continue;
            const ZeroRunKind& z = ZERO_RUNS[static_cast<std::size_t>(kind)];
            Window& w = windows[static_cast<std::size_t>(kind)];
            if (int end = r - z.min; end >= 0) {
                while (w.ends.size() > w.first &&
                       cost[static_cast<std::size_t>(w.ends.back())] >= cost[static_cast<std::size_t>(end)])
                    w.ends.pop_back();
                w.ends.push_back(end);
            }
            while (w.ends.size() > w.first && w.ends[w.first] < r - z.max) ++w.first;
            if (w.ends.size() == w.first) continue;
            const int end = w.ends[w.first];
            std::uint64_t total =
                cost[static_cast<std::size_t>(end)] + static_cast<std::uint64_t>(code_bits + z.extra_bits);
            if (total < cost[static_cast<std::size_t>(r)]) {
                cost[static_cast<std::size_t>(r)] = total;
                choice[static_cast<std::size_t>(r)] = r - end;
            }
        }
    }
    return cost;
}

// The cheapest cuts of zero runs under the bit-length codes tried for one block: they depend
// only on the lengths of the three zero-run symbols, which many of the codes share.
struct ZeroRunCuts {
    std::array<std::uint8_t, 3> run_lengths;
    int max_run;
    std::vector<std::uint64_t> cost;
    std::vector<int> choice;
};
using ZeroRunCache = std::vector<ZeroRunCuts>;

// The items describing symbol lengths 0..count-1 with these bit-length code lengths, and
// their bits; IMPOSSIBLE when the code lacks a symbol they need.
std::uint64_t parse_lengths(std::span<const std::uint8_t> symbol_lengths, int count,
                            std::span<const std::uint8_t> bitlen_lengths, int max_kind, std::vector<LengthItem>& items,
                            ZeroRunCache& cache) {
    items.clear();
    int longest = 0;
    for (int i = 0; i < count;) {
        int j = i;
        while (j < count && symbol_lengths[static_cast<std::size_t>(j)] == 0) ++j;
        longest = std::max(longest, j - i);
        i = j == i ? i + 1 : j;
    }
    const std::array<std::uint8_t, 3> run_lengths{bitlen_lengths[0], bitlen_lengths[1], bitlen_lengths[2]};
    auto cached = std::find_if(cache.begin(), cache.end(), [&](const ZeroRunCuts& c) {
        return c.run_lengths == run_lengths && c.max_run == longest;
    });
    if (cached == cache.end()) {
        ZeroRunCuts cuts{run_lengths, longest, {}, {}};
        cuts.cost = zero_run_costs(bitlen_lengths, longest, max_kind, cuts.choice);
        cached = cache.insert(cache.end(), std::move(cuts));
    }
    const std::vector<int>& choice = cached->choice;
    const std::vector<std::uint64_t>& run_cost = cached->cost;
    std::uint64_t bits = 0;
    for (int i = 0; i < count;) {
        int length = symbol_lengths[static_cast<std::size_t>(i)];
        if (length != 0) {
            int code_bits = bitlen_lengths[static_cast<std::size_t>(length + BITLEN_LENGTH_BIAS)];
            if (code_bits == 0) return IMPOSSIBLE;
            bits += static_cast<std::uint64_t>(code_bits);
            items.push_back({static_cast<std::uint8_t>(length + BITLEN_LENGTH_BIAS), 0});
            ++i;
            continue;
        }
        int run = 0;
        while (i + run < count && symbol_lengths[static_cast<std::size_t>(i + run)] == 0) ++run;
        if (run_cost[static_cast<std::size_t>(run)] >= IMPOSSIBLE) return IMPOSSIBLE;
        bits += run_cost[static_cast<std::size_t>(run)];
        // The pieces come last first.
        const std::size_t first_piece = items.size();
        for (int r = run; r > 0; r -= choice[static_cast<std::size_t>(r)]) {
            int k = choice[static_cast<std::size_t>(r)];
            std::size_t kind = k <= ZERO_RUNS[0].max ? 0 : k <= ZERO_RUNS[1].max ? 1 : 2;
            items.push_back({static_cast<std::uint8_t>(kind), static_cast<std::uint16_t>(k - ZERO_RUNS[kind].min)});
        }
        std::reverse(items.begin() + static_cast<std::ptrdiff_t>(first_piece), items.end());
        i += run;
    }
    return bits;
}

// The bit-length code's header bits for these lengths, with the cheapest (or the forced) zero
// run after the third length; sets count and zero_run.
std::uint64_t bitlen_header_bits(std::span<const std::uint8_t> lengths, int forced_zero_run, int& count,
                                 int& zero_run) {
    count = last_nonzero(lengths) + 1;
    zero_run = -1;
    if (forced_zero_run >= 0) {
        for (int i = BITLEN_ZERO_RUN_AFTER; i < BITLEN_ZERO_RUN_AFTER + forced_zero_run; ++i)
            if (lengths[static_cast<std::size_t>(i)] != 0)
                throw std::invalid_argument("bit-length zero run covers a used length");
        count = std::max(count, BITLEN_ZERO_RUN_AFTER);
        zero_run = forced_zero_run;
    } else if (count >= BITLEN_ZERO_RUN_AFTER) {
        zero_run = 0;
        while (zero_run < 3 && lengths[static_cast<std::size_t>(BITLEN_ZERO_RUN_AFTER + zero_run)] == 0) ++zero_run;
    }
    std::uint64_t bits = small_form_bits(lengths, count, BITLEN_ZERO_RUN_AFTER, std::max(zero_run, 0));
    if (zero_run >= 0) bits += ZERO_RUN_COUNT_BITS;
    return bits;
}

// The bit-length code and the symbol-length items: bits of both descriptions (without the
// 9-bit count).
std::uint64_t plan_symbol_lengths(Plan& plan, const BlockForms& forms) {
    int count = plan.symbol_count;
    const std::vector<std::uint8_t>& lengths = plan.symbol_lengths;
    if (forms.max_zero_run_symbol < 0 || forms.max_zero_run_symbol > 2)
        throw std::invalid_argument("max_zero_run_symbol must be 0, 1 or 2");

    // The single-symbol form: every length given is the same v - 2, which makes a complete
    // code only for 2^length symbols, the first ones.
    if (forms.bitlen_lengths.empty()) {
        int first = lengths[0];
        bool uniform =
            first != 0 && count == (1 << first) &&
            std::all_of(lengths.begin(), lengths.begin() + count, [&](std::uint8_t l) { return l == first; });
        if (uniform && forms.bitlen_zero_run < 0) {
            plan.bitlen.single = true;
            plan.bitlen.single_symbol = static_cast<std::uint8_t>(first + BITLEN_LENGTH_BIAS);
            plan.items.clear();
            return 2 * SMALL_COUNT_BITS;
        }
        if (forms.single_bitlen_code) throw std::invalid_argument("bit-length code: single form impossible here");
    } else if (forms.single_bitlen_code) {
        throw std::invalid_argument("bit-length code: both lengths and single form");
    }

    std::uint64_t best = IMPOSSIBLE;
    std::vector<LengthItem> items;
    ZeroRunCache cache;
    // The codes of different limits are often the same: each is weighed once.
    std::vector<std::vector<std::uint8_t>> seen;
    auto consider = [&](const std::vector<std::uint8_t>& bitlen) {
        if (std::find(seen.begin(), seen.end(), bitlen) != seen.end()) return false;
        seen.push_back(bitlen);
        std::uint64_t bits = parse_lengths(lengths, count, bitlen, forms.max_zero_run_symbol, items, cache);
        if (bits >= IMPOSSIBLE) return false;
        int bitlen_count = 0;
        int zero_run = -1;
        bits += bitlen_header_bits(bitlen, forms.bitlen_zero_run, bitlen_count, zero_run);
        if (bits < best) {
            best = bits;
            plan.bitlen.lengths = bitlen;
            plan.bitlen.count = bitlen_count;
            plan.zero_run = zero_run;
            plan.items = items;
            return true;
        }
        return false;
    };
    if (!forms.bitlen_lengths.empty()) {
        check_given_bitlen(forms.bitlen_lengths);
        if (!consider(forms.bitlen_lengths))
            throw std::invalid_argument("bit-length lengths: the symbol lengths need a symbol without a code");
        return best;
    }
    // The bit-length code depends on how the zero runs are cut and the cut on the code: start
    // from a cut made with every symbol costing the same, then refine while it pays.
    std::vector<std::uint8_t> flat(BITLEN_CODE_COUNT, 5);
    for (std::size_t kind = static_cast<std::size_t>(forms.max_zero_run_symbol) + 1; kind < ZERO_RUNS.size(); ++kind)
        flat[kind] = 0;
    parse_lengths(lengths, count, flat, forms.max_zero_run_symbol, items, cache);
    for (int round = 0; round < 4; ++round) {
        std::vector<std::uint32_t> frequencies(BITLEN_CODE_COUNT, 0);
        for (const LengthItem& item : items) ++frequencies[item.symbol];
        pair_single_symbol(frequencies);
        bool improved = false;
        each_limited_code(frequencies, [&](const std::vector<std::uint8_t>& bitlen) { improved |= consider(bitlen); });
        if (!improved) break;
        items = plan.items;
    }
    if (best >= IMPOSSIBLE) throw std::invalid_argument("symbol lengths cannot be described");
    return best;
}

Plan make_plan(std::span<const Token> tokens, const BlockForms& forms) {
    if (tokens.empty() || tokens.size() > MAX_BLOCK_TOKENS)
        throw std::invalid_argument("a block holds 1 to 65536 tokens, not " + std::to_string(tokens.size()));
    Plan plan;
    plan.tokens = tokens.size();
    std::vector<std::uint32_t> symbol_frequencies(SYMBOL_CODE_COUNT, 0);
    std::vector<std::uint32_t> distance_frequencies(DISTANCE_CODE_COUNT, 0);
    std::uint64_t offset_bits_total = 0;
    for (const Token& t : tokens) {
        if (t.symbol >= SYMBOL_CODE_COUNT) throw std::invalid_argument("token symbol " + std::to_string(t.symbol));
        ++symbol_frequencies[t.symbol];
        if (t.is_match()) {
            if (t.distance > MAX_DISTANCE) throw std::invalid_argument("token distance " + std::to_string(t.distance));
            int c = distance_class(t.distance);
            ++distance_frequencies[static_cast<std::size_t>(c)];
            offset_bits_total += static_cast<std::uint64_t>(offset_bit_count(c));
        }
    }

    std::uint64_t bits = BLOCK_SIZE_BITS;
    int symbols_used = used_symbols(symbol_frequencies);
    if (!forms.symbol_lengths.empty()) {
        if (forms.single_symbol_code) throw std::invalid_argument("symbol code: both lengths and single form");
        check_given(forms.symbol_lengths, symbol_frequencies, "symbol");
        plan.symbol_lengths = forms.symbol_lengths;
    } else if (symbols_used == 1) {
        plan.symbol_single = true;
        plan.symbol_single_symbol = tokens[0].symbol;
    } else if (forms.single_symbol_code) {
        throw std::invalid_argument("symbol code: single form with several symbols");
    } else {
        plan.symbol_lengths = code_lengths(symbol_frequencies, MAX_CODE_LENGTH);
    }

    if (plan.symbol_single) {
        // The bit-length code is read but never used: its single-symbol form is the shortest
        // description that the decoder accepts.
        if (!forms.bitlen_lengths.empty()) {
            check_given_bitlen(forms.bitlen_lengths);
            plan.bitlen.lengths = forms.bitlen_lengths;
            bits += bitlen_header_bits(plan.bitlen.lengths, forms.bitlen_zero_run, plan.bitlen.count, plan.zero_run);
        } else if (forms.bitlen_zero_run >= 0) {
            throw std::invalid_argument("bit-length zero run needs a bit-length code");
        } else {
            plan.bitlen.single = true;
            plan.bitlen.single_symbol = 0;
            bits += 2 * SMALL_COUNT_BITS;
        }
        bits += 2 * SYMBOL_COUNT_BITS;
    } else {
        plan.symbol_count = last_nonzero(plan.symbol_lengths) + 1;
        bits += SYMBOL_COUNT_BITS + plan_symbol_lengths(plan, forms);
        for (int s = 0; s < SYMBOL_CODE_COUNT; ++s)
            bits += std::uint64_t{symbol_frequencies[static_cast<std::size_t>(s)]} *
                    plan.symbol_lengths[static_cast<std::size_t>(s)];
    }
    std::uint64_t distance_bits = plan_distance(plan.distance, distance_frequencies, forms);
    bits += distance_bits + offset_bits_total;
    plan.total_bits = bits;

    // Header bits alone, for the report: everything but the symbols and distances.
    std::uint64_t data_bits = offset_bits_total;
    if (!plan.symbol_single)
        for (int s = 0; s < SYMBOL_CODE_COUNT; ++s)
            data_bits += std::uint64_t{symbol_frequencies[static_cast<std::size_t>(s)]} *
                         plan.symbol_lengths[static_cast<std::size_t>(s)];
    if (!plan.distance.single)
        for (int c = 0; c < DISTANCE_CODE_COUNT; ++c)
            data_bits += std::uint64_t{distance_frequencies[static_cast<std::size_t>(c)]} *
                         plan.distance.lengths[static_cast<std::size_t>(c)];
    plan.header_bits = bits - data_bits;
    return plan;
}

void write_small_code(BitWriter& out, const SmallCode& code, int zero_run) {
    if (code.single) {
        out.put(0, SMALL_COUNT_BITS);
        out.put(code.single_symbol, SMALL_COUNT_BITS);
        return;
    }
    out.put(static_cast<std::uint32_t>(code.count), SMALL_COUNT_BITS);
    for (int i = 0; i < code.count;) {
        write_small_length(out, code.lengths[static_cast<std::size_t>(i)]);
        ++i;
        if (i == BITLEN_ZERO_RUN_AFTER && zero_run >= 0) {
            out.put(static_cast<std::uint32_t>(zero_run), ZERO_RUN_COUNT_BITS);
            i += zero_run;
        }
    }
}

// The plans of the last few small blocks planned with the default forms, on this thread: the
// optimal parser weighs a block, often parses it again into the same tokens and then writes
// the block it chose, which need be planned only once.
using KeptPlans = KeptByTokens<Plan, 4>;

const Plan& kept_plan(std::span<const Token> tokens) {
    thread_local KeptPlans kept;
    if (const Plan* plan = kept.find(tokens)) return *plan;
    return kept.add(tokens, make_plan(tokens, {}));
}

}  // namespace

void write_block(BitWriter& out, std::span<const Token> tokens, const BlockForms& forms, BlockReport* report) {
    const bool cached = tokens.size() <= KeptPlans::MAX_TOKENS && forms == BlockForms{};
    Plan made;
    if (!cached) made = make_plan(tokens, forms);
    const Plan& plan = cached ? kept_plan(tokens) : made;
    std::size_t start = out.bit_count();

    out.put(static_cast<std::uint32_t>(tokens.size() & 0xFFFF), BLOCK_SIZE_BITS);
    write_small_code(out, plan.bitlen, plan.zero_run);
    std::vector<std::uint16_t> symbol_codes;
    if (plan.symbol_single) {
        out.put(0, SYMBOL_COUNT_BITS);
        out.put(plan.symbol_single_symbol, SYMBOL_COUNT_BITS);
    } else {
        out.put(static_cast<std::uint32_t>(plan.symbol_count), SYMBOL_COUNT_BITS);
        std::vector<std::uint16_t> bitlen_codes;
        if (!plan.bitlen.single) bitlen_codes = canonical_codes(plan.bitlen.lengths);
        for (const LengthItem& item : plan.items) {
            if (!plan.bitlen.single) out.put(bitlen_codes[item.symbol], plan.bitlen.lengths[item.symbol]);
            if (item.symbol < ZERO_RUNS.size()) out.put(item.extra, ZERO_RUNS[item.symbol].extra_bits);
        }
        symbol_codes = canonical_codes(plan.symbol_lengths);
    }
    write_small_code(out, plan.distance, -1);
    std::vector<std::uint16_t> distance_codes;
    if (!plan.distance.single) distance_codes = canonical_codes(plan.distance.lengths);
    std::size_t header_end = out.bit_count();

    for (const Token& t : tokens) {
        if (!plan.symbol_single) out.put(symbol_codes[t.symbol], plan.symbol_lengths[t.symbol]);
        if (!t.is_match()) continue;
        int c = distance_class(t.distance);
        if (!plan.distance.single)
            out.put(distance_codes[static_cast<std::size_t>(c)], plan.distance.lengths[static_cast<std::size_t>(c)]);
        out.put(offset_bits(t.distance, c), offset_bit_count(c));
    }
    std::size_t written = out.bit_count() - start;
    if (written != plan.total_bits) throw std::logic_error("write_block: planned and written sizes differ");

    if (report != nullptr) {
        *report = BlockReport{};
        report->symbol_single = plan.symbol_single;
        report->distance_single = plan.distance.single;
        report->bitlen_single = plan.bitlen.single;
        report->symbol_count_field = plan.symbol_single ? 0 : plan.symbol_count;
        report->bitlen_count_field = plan.bitlen.single ? 0 : plan.bitlen.count;
        report->distance_count_field = plan.distance.single ? 0 : plan.distance.count;
        report->bitlen_zero_run = plan.zero_run;
        auto max_of = [](const std::vector<std::uint8_t>& v) {
            return v.empty() ? 0 : static_cast<int>(*std::max_element(v.begin(), v.end()));
        };
        report->max_symbol_length = plan.symbol_single ? 0 : max_of(plan.symbol_lengths);
        report->max_distance_length = plan.distance.single ? 0 : max_of(plan.distance.lengths);
        report->max_bitlen_length = plan.bitlen.single ? 0 : max_of(plan.bitlen.lengths);
        for (const LengthItem& item : plan.items)
            if (item.symbol < ZERO_RUNS.size()) ++report->zero_run_uses[item.symbol];
        report->header_bits = header_end - start;
        report->total_bits = written;
    }
}

std::uint64_t block_cost_bits(std::span<const Token> tokens) {
    if (tokens.size() <= KeptPlans::MAX_TOKENS) return kept_plan(tokens).total_bits;
    return make_plan(tokens, {}).total_bits;
}

Bytes encode_tokens(std::span<const Token> tokens, std::size_t max_block) {
    if (max_block == 0 || max_block > MAX_BLOCK_TOKENS) throw std::invalid_argument("block size 1 to 65536");
    BitWriter out;
    for (std::size_t at = 0; at < tokens.size(); at += max_block)
        write_block(out, tokens.subspan(at, std::min(max_block, tokens.size() - at)));
    return out.finish();
}

}  // namespace vez::pack
