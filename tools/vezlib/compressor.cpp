// Levels 1 to 6 parse greedily or lazily over hash chains and are built for speed; levels 7 to
// 9 find every match with a binary tree and parse for the fewest bits under the block's own
// code costs. Every entry is compressed on its own: no match reaches before its first byte.
// Within an entry, each piece is compressed on its own too, but its matches may reach back
// into the window before it: the finders are given those bytes first.
#include "compressor.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <string>

#include "block_splitter.h"
#include "encoder.h"
#include "match_finder.h"
#include "optimal_parser.h"

namespace vez::pack {

namespace {

enum class Parser { greedy, lazy, optimal };

struct LevelParams {
    Parser parser;
    int search;             // hash-chain candidates, or binary-tree nodes, looked at per position
    int nice_length;        // a match this long ends the search
    int lazy_limit;         // lazy: a match this long is taken without looking one byte further
    int passes;             // optimal: parses of each stretch at most, each under the costs of the last
    bool split;             // cut blocks where the statistics change
    int hash_bytes;         // hash chains: bytes hashed (3 or 4)
    int block_passes;       // optimal: parses of each block under its own costs
    std::size_t min_block;  // optimal: the fewest tokens a cut leaves in a block
    int skip_length;        // optimal: the positions inside a match this long are not searched
};

constexpr std::array<LevelParams, MAX_LEVEL + 1> LEVELS{{
    {Parser::greedy, 0, 0, 0, 0, false, 4, 0, 0, 0},  // unused
    {Parser::greedy, 4, 16, 0, 0, false, 4, 0, 0, 0},
    {Parser::greedy, 8, 32, 0, 0, false, 4, 0, 0, 0},
    {Parser::lazy, 8, 32, 16, 0, false, 4, 0, 0, 0},
    {Parser::lazy, 16, 64, 32, 0, true, 4, 0, 0, 0},
    {Parser::lazy, 32, 128, 64, 0, true, 4, 0, 0, 0},
    {Parser::lazy, 32, 128, 64, 0, true, 3, 0, 0, 0},
    {Parser::optimal, 16, 64, 0, 1, true, 0, 0, 512, 64},
    {Parser::optimal, 48, 128, 0, 1, true, 0, 2, 512, 128},
    {Parser::optimal, 40, 256, 0, 1, true, 0, 3, 256, 256},
}};

// A 3-byte match further back than this costs about as much as three literals.
constexpr std::uint16_t FAR_FOR_SHORTEST = 4096;

FoundMatch worth_taking(FoundMatch m) {
    if (m.length == MIN_MATCH && m.distance > FAR_FOR_SHORTEST) return {0, 0};
    return m;
}

// How often the parse tells its progress.
constexpr std::size_t CONSUMED_STEP = 1 << 16;

// The tokens of data[start, end), matches reaching back to data[0]; consumed is told the bytes
// of data[start, end) through, now and then.
std::vector<Token> hash_chain_parse(std::span<const std::uint8_t> data, std::size_t start, const LevelParams& params,
                                    const ConsumedCallback& consumed = {}) {
    HashChainMatchFinder finder(data, params.search, params.nice_length, params.hash_bytes);
    for (std::size_t p = 0; p < start; ++p) finder.insert(p);
    std::vector<Token> tokens;
    tokens.reserve((data.size() - start) / 3 + 16);
    const bool lazy = params.parser == Parser::lazy;
    std::size_t pos = start;
    if (pos == data.size()) return tokens;
    std::size_t next_report = consumed ? start + CONSUMED_STEP : std::numeric_limits<std::size_t>::max();
    FoundMatch here = worth_taking(finder.find(pos, 0));
    while (pos < data.size()) {
        if (pos >= next_report) {
            consumed(pos - start);
            next_report = pos + CONSUMED_STEP;
        }
        if (here.length >= MIN_MATCH && lazy && here.length < params.lazy_limit && pos + 1 < data.size()) {
            // Lazy: a longer match one byte on is worth a literal first.
            FoundMatch next = worth_taking(finder.find(pos + 1, here.length));
            if (next.length > here.length) {
                tokens.push_back(Token::literal(data[pos]));
                ++pos;
                here = next;
                continue;
            }
            tokens.push_back(Token::match(here.length, static_cast<std::uint16_t>(here.distance - 1)));
            // pos + 1 is in the chains already.
            std::size_t end = pos + here.length;
            for (std::size_t p = pos + 2; p < end; ++p) finder.insert(p);
            pos = end;
        } else if (here.length >= MIN_MATCH) {
            tokens.push_back(Token::match(here.length, static_cast<std::uint16_t>(here.distance - 1)));
            std::size_t end = pos + here.length;
            for (std::size_t p = pos + 1; p < end; ++p) finder.insert(p);
            pos = end;
        } else {
            tokens.push_back(Token::literal(data[pos]));
            ++pos;
        }
        if (pos < data.size()) here = worth_taking(finder.find(pos, 0));
    }
    return tokens;
}

// A block whose header is planned quickly: the symbol code as the frequencies give it, and the
// bit-length code from zero runs cut greedily, so that the encoder plans the header once
// instead of searching every code-length limit. Costs a few bytes per block at most.
void write_block_quickly(BitWriter& out, std::span<const Token> tokens) {
    TokenCounts counts;
    counts.add(tokens);
    const auto& frequencies = counts.symbols;
    if (used_symbols(frequencies) < 2) {
        write_block(out, tokens);  // the single-symbol form
        return;
    }
    BlockForms forms;
    forms.symbol_lengths = code_lengths(frequencies, MAX_CODE_LENGTH);
    // Zero runs cut greedily: long runs while they reach, then one short run, then single zeros.
    constexpr std::size_t SHORT_MIN = ZERO_RUNS[1].min, SHORT_MAX = ZERO_RUNS[1].max;
    constexpr std::size_t LONG_MIN = ZERO_RUNS[2].min, LONG_MAX = ZERO_RUNS[2].max;
    std::vector<std::uint32_t> items(BITLEN_CODE_COUNT, 0);
    const std::vector<std::uint8_t>& lengths = forms.symbol_lengths;
    for (std::size_t i = 0; i < lengths.size();) {
        if (lengths[i] != 0) {
            ++items[static_cast<std::size_t>(lengths[i] + BITLEN_LENGTH_BIAS)];
            ++i;
            continue;
        }
        std::size_t run = 0;
        while (i + run < lengths.size() && lengths[i + run] == 0) ++run;
        i += run;
        if (i == lengths.size()) break;  // zero lengths at the end are not written
        for (; run >= LONG_MIN; run -= std::min(run, LONG_MAX)) ++items[2];
        if (run >= SHORT_MIN) ++items[1], run = run > SHORT_MAX ? run - SHORT_MAX : 0;
        items[0] += static_cast<std::uint32_t>(run);
    }
    pair_single_symbol(items);
    forms.bitlen_lengths = code_lengths(items, 7);
    write_block(out, tokens, forms);
}

void write_blocks(BitWriter& out, std::span<const Token> tokens, bool split) {
    if (!split) {
        for (std::size_t at = 0; at < tokens.size(); at += MAX_BLOCK_TOKENS)
            write_block_quickly(out, tokens.subspan(at, std::min(MAX_BLOCK_TOKENS, tokens.size() - at)));
        return;
    }
    std::size_t at = 0;
    for (std::size_t count : merge_blocks(tokens, 8192)) {
        write_block_quickly(out, tokens.subspan(at, count));
        at += count;
    }
}

std::size_t byte_length(std::span<const Token> tokens) {
    std::size_t n = 0;
    for (const Token& t : tokens) n += static_cast<std::size_t>(t.length());
    return n;
}

// data[start, end) in stretches: the matches of each stretch found once, then parsed up to
// passes times, each time under the costs of the previous parse while that lowers the estimated
// bits; cut into blocks; each block parsed again under its own costs, kept when that is cheaper.
void optimal_compress(BitWriter& out, std::span<const std::uint8_t> data, std::size_t start, const LevelParams& params,
                      const ConsumedCallback& consumed) {
    constexpr std::size_t STRETCH = 1 << 19;
    BinaryTreeMatchFinder finder(data, params.search, params.nice_length);
    for (std::size_t p = 0; p < start; ++p) finder.skip(p);
    MatchCache cache;
    CostModel carried = CostModel::initial();
    for (std::size_t begin = start; begin < data.size(); begin += STRETCH) {
        std::size_t end = std::min(data.size(), begin + STRETCH);
        cache.fill(finder, begin, end, params.skip_length);
        std::vector<Token> tokens = optimal_parse(data, cache, begin, end, carried);
        double bits = params.passes > 1 ? estimated_block_bits(tokens) : 0;
        for (int pass = 1; pass < params.passes; ++pass) {
            std::vector<Token> next = optimal_parse(data, cache, begin, end, CostModel::from_tokens(tokens));
            double next_bits = estimated_block_bits(next);
            if (next_bits >= bits) break;  // settled
            tokens = std::move(next);
            bits = next_bits;
        }
        // The next stretch starts from this one's costs as a whole: a start from one small
        // block's costs can lead the passes to a worse parse.
        carried = CostModel::from_tokens(tokens);
        std::span<const Token> all = tokens;
        std::size_t at = 0;
        std::size_t from = begin;
        for (std::size_t count : split_blocks(all, params.min_block, true)) {
            std::span<const Token> block = all.subspan(at, count);
            at += count;
            std::size_t to = from + byte_length(block);
            std::vector<Token> own;
            if (params.block_passes > 0 && count > 1) {
                // Each parse is kept only when it is cheaper than the best so far.
                std::uint64_t best_bits = block_cost_bits(block);
                std::vector<Token> next = optimal_parse(data, cache, from, to, CostModel::from_tokens(block));
                for (int pass = 0; pass < params.block_passes; ++pass) {
                    if (pass > 0) next = optimal_parse(data, cache, from, to, CostModel::from_tokens(next));
                    if (next.size() > MAX_BLOCK_TOKENS) break;
                    std::uint64_t next_bits = block_cost_bits(next);
                    if (next_bits >= best_bits) break;
                    best_bits = next_bits;
                    own = next;
                }
            }
            std::span<const Token> chosen = own.empty() ? block : std::span<const Token>(own);
            write_block(out, chosen);
            from = to;
        }
        if (consumed) consumed(end - start);
    }
}

const LevelParams& params_of(int level) {
    if (level < MIN_LEVEL || level > MAX_LEVEL)
        throw std::invalid_argument("compression level " + std::to_string(level));
    return LEVELS[static_cast<std::size_t>(level)];
}

}  // namespace

std::vector<Token> tokenize(std::span<const std::uint8_t> data, int level) {
    const LevelParams& params = params_of(level);
    if (params.parser != Parser::optimal) return hash_chain_parse(data, 0, params);
    BinaryTreeMatchFinder finder(data, params.search, params.nice_length);
    MatchCache cache;
    cache.fill(finder, 0, data.size(), params.skip_length);
    std::vector<Token> tokens = optimal_parse(data, cache, 0, data.size(), CostModel::initial());
    for (int pass = 1; pass < params.passes; ++pass)
        tokens = optimal_parse(data, cache, 0, data.size(), CostModel::from_tokens(tokens));
    return tokens;
}

CompressedPiece compress_piece(std::span<const std::uint8_t> data, std::size_t begin, std::size_t end, int level,
                               const ConsumedCallback& consumed) {
    const LevelParams& params = params_of(level);
    if (begin > end || end > data.size()) throw std::invalid_argument("compress_piece: piece outside the data");
    // The window before the piece, then the piece.
    const std::size_t primed = std::min(begin, WINDOW_SIZE);
    std::span<const std::uint8_t> seen = data.subspan(begin - primed, end - begin + primed);
    BitWriter out;
    if (params.parser == Parser::optimal)
        optimal_compress(out, seen, primed, params, consumed);
    else
        write_blocks(out, hash_chain_parse(seen, primed, params, consumed), params.split);
    CompressedPiece piece;
    piece.bits = out.bit_count();
    piece.bytes = out.finish();
    return piece;
}

Bytes compress(std::span<const std::uint8_t> data, int level, const ConsumedCallback& consumed) {
    params_of(level);
    BitWriter out;
    for (std::size_t begin = 0; begin < data.size(); begin += PIECE_SIZE) {
        ConsumedCallback within;
        if (consumed) within = [&](std::size_t n) { consumed(begin + n); };
        CompressedPiece piece = compress_piece(data, begin, std::min(data.size(), begin + PIECE_SIZE), level, within);
        out.append(piece.bytes, piece.bits);
    }
    return out.finish();
}

}  // namespace vez::pack
