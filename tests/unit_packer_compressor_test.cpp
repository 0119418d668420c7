// The compressor: every level decodes back exactly (by the reference decoder, which refuses
// matches before the entry's start or beyond the window), the match finders against a
// brute-force search, the optimal parse against the greedy one, and block cutting.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "block_splitter.h"
#include "compressor.h"
#include "encoder.h"
#include "match_finder.h"
#include "optimal_parser.h"
#include "parallel_compressor.h"
#include "reference_decoder.h"

namespace vez::pack {
namespace {

Bytes pseudo_random(std::size_t size, unsigned seed, unsigned alphabet = 256) {
    Bytes out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(((seed = seed * 1103515245u + 12345u) >> 16) % alphabet);
    return out;
}

// Words and repeats at distances up to the whole window and lengths up to the longest match.
Bytes text_like(std::size_t size, unsigned seed) {
    Bytes out;
    unsigned x = seed;
    while (out.size() < size) {
        x = x * 1103515245u + 12345u;
        if (out.size() > 300 && (x >> 16) % 4 == 0) {
            std::size_t back = 1 + (x >> 3) % std::min<std::size_t>(out.size(), WINDOW_SIZE);
            std::size_t length = 3 + (x >> 7) % 300;
            for (std::size_t i = 0; i < length; ++i) out.push_back(out[out.size() - back]);
        } else {
            std::string word = "w";
            word += std::to_string((x >> 20) % 50);
            word += (x & 7) == 0 ? ".\n" : " ";
            out.insert(out.end(), word.begin(), word.end());
        }
    }
    out.resize(size);
    return out;
}

// Data whose only repeats lie exactly at the window's edge and one byte beyond it.
Bytes window_edge() {
    Bytes block = pseudo_random(WINDOW_SIZE, 5);
    Bytes out = block;
    out.insert(out.end(), block.begin(), block.begin() + 1000);  // 26624 back: in reach
    Bytes far = pseudo_random(WINDOW_SIZE + 1, 6);
    out.insert(out.end(), far.begin(), far.end());
    out.insert(out.end(), far.begin(), far.begin() + 1000);  // 26625 back: out of reach
    return out;
}

struct Sample {
    const char* name;
    Bytes data;
};

std::vector<Sample> samples() {
    Bytes runs(200000, 0);
    std::fill(runs.begin() + 70000, runs.begin() + 70100, 'x');
    Bytes halves = text_like(120000, 3);
    Bytes noise = pseudo_random(80000, 4);
    halves.insert(halves.end(), noise.begin(), noise.end());
    return {{"one byte", {42}},
            {"three bytes", {1, 1, 1}},
            {"four equal", {7, 7, 7, 7}},
            {"runs", runs},
            {"random", pseudo_random(70000, 1)},
            {"small alphabet", pseudo_random(50000, 2, 3)},
            {"text", text_like(300000, 7)},
            {"text then noise", halves},
            {"window edge", window_edge()}};
}

TEST(Compressor, EveryLevelDecodesBackExactly) {
    for (const Sample& s : samples()) {
        for (int level = MIN_LEVEL; level <= MAX_LEVEL; ++level) {
            SCOPED_TRACE(std::string(s.name) + " at level " + std::to_string(level));
            Bytes packed = compress(s.data, level);
            ASSERT_NO_THROW(EXPECT_TRUE(decode_entry(packed, static_cast<std::uint32_t>(s.data.size())) == s.data));
        }
    }
    EXPECT_TRUE(compress({}, 9).empty());
    EXPECT_THROW(compress(Bytes{1}, 0), std::invalid_argument);
    EXPECT_THROW(compress(Bytes{1}, 10), std::invalid_argument);
}

TEST(Compressor, HigherLevelsAreSmaller) {
    Bytes text = text_like(400000, 11);
    std::size_t fast = compress(text, 1).size();
    std::size_t standard = compress(text, DEFAULT_LEVEL).size();
    std::size_t best = compress(text, MAX_LEVEL).size();
    EXPECT_LT(standard, fast);
    EXPECT_LT(best * 100, standard * 97);  // the optimal parse gains at least 3% here
    // Incompressible data grows only by its block headers.
    Bytes noise = pseudo_random(100000, 12);
    EXPECT_LT(compress(noise, MAX_LEVEL).size(), noise.size() + noise.size() / 100);
}

// Pieces are cut by position alone, so any number of threads gives the bytes compress() gives.
TEST(Compressor, AnyNumberOfThreadsGivesTheSameBytes) {
    Bytes pieces = text_like(2 * PIECE_SIZE + PIECE_SIZE / 2, 21);
    Bytes one_more = pseudo_random(PIECE_SIZE + 1, 22, 16);
    const std::vector<Sample> cases = {{"empty", {}},
                                       {"tiny", {'a', 'b', 'c', 'a', 'b', 'c'}},
                                       {"exactly one piece", text_like(PIECE_SIZE, 23)},
                                       {"one piece and a byte", one_more},
                                       {"pieces with repeats across their ends", pieces},
                                       {"random", pseudo_random(PIECE_SIZE + 5000, 24)}};
    for (const Sample& s : cases) {
        for (int level = MIN_LEVEL; level <= MAX_LEVEL; ++level) {
            SCOPED_TRACE(std::string(s.name) + " at level " + std::to_string(level));
            Bytes single = compress(s.data, level);
            EXPECT_TRUE(compress_parallel(s.data, level, 4) == single);
            ASSERT_NO_THROW(EXPECT_TRUE(decode_entry(single, static_cast<std::uint32_t>(s.data.size())) == s.data));
        }
    }
}

// Entries of every size through one queue, taken as they come and at the end: tiny ones go to
// the workers in batches, and every thread's match finders reuse their tables from entry to
// entry; each entry must still get the bytes that fresh tables give (compress() on a new thread).
TEST(Compressor, QueuedEntriesOfEverySizeGiveTheBytesOfFreshTables) {
    std::vector<Bytes> entries;
    const std::vector<std::size_t> sizes = {70000,  1,   3, 100,   40000, 5,     17, 65536, 65537,
                                            120000, 250, 2, 33000, 4,     30000, 60, 1000,  7};
    for (std::size_t i = 0; i < sizes.size(); ++i)
        entries.push_back(i % 2 == 0 ? text_like(sizes[i], static_cast<unsigned>(30 + i))
                                     : pseudo_random(sizes[i], static_cast<unsigned>(30 + i), 4));
    for (int i = 0; i < 40; ++i) entries.push_back(text_like(static_cast<std::size_t>(1 + i * 37 % 100), 80u + i));
    for (int level : {1, 6, 9}) {
        std::vector<Bytes> fresh(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i)
            std::thread([&, i] { fresh[i] = compress(entries[i], level); }).join();
        for (unsigned threads : {1u, 3u}) {
            for (std::size_t held : {std::size_t{1}, entries.size()}) {
                SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(threads) + " threads, " +
                             std::to_string(held) + " held");
                ParallelCompressor compressor(level, threads);
                std::size_t taken = 0;
                auto take_one = [&] {
                    ParallelCompressor::Result result = compressor.take();
                    EXPECT_TRUE(result.data == entries[taken]) << taken;
                    EXPECT_TRUE(result.compressed == fresh[taken]) << taken;
                    ++taken;
                };
                for (const Bytes& entry : entries) {
                    compressor.submit(entry);
                    if (compressor.pending_entries() >= held) take_one();
                }
                while (taken < entries.size()) take_one();
                EXPECT_EQ(compressor.pending_entries(), 0u);
            }
        }
    }
}

// A piece's matches reach back into the piece before it: a copy of the end of a random piece
// costs next to nothing.
TEST(Compressor, PiecesMatchIntoTheWindowBeforeThem) {
    Bytes first = pseudo_random(PIECE_SIZE, 25);
    Bytes data = first;
    data.insert(data.end(), first.end() - 20000, first.end());
    for (int level : {1, 6, 9}) {
        SCOPED_TRACE(level);
        Bytes packed = compress_parallel(data, level, 2);
        EXPECT_LT(packed.size(), compress(first, level).size() + 1000);
        EXPECT_TRUE(decode_entry(packed, static_cast<std::uint32_t>(data.size())) == data);
    }
}

// For each length, the nearest earlier position within the window that matches that far.
std::vector<FoundMatch> brute_force_matches(const Bytes& data, std::size_t pos) {
    std::vector<FoundMatch> out;
    int limit = static_cast<int>(std::min<std::size_t>(MAX_MATCH, data.size() - pos));
    int best = MIN_MATCH - 1;
    for (std::size_t back = 1; back <= std::min(pos, WINDOW_SIZE); ++back) {
        int length = 0;
        while (length < limit &&
               data[pos - back + static_cast<std::size_t>(length)] == data[pos + static_cast<std::size_t>(length)])
            ++length;
        if (length > best) {
            best = length;
            out.push_back({static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(back)});
        }
    }
    return out;
}

TEST(MatchFinders, FindTheNearestMatchOfEveryLengthAsABruteForceSearchDoes) {
    Bytes data = pseudo_random(6000, 9, 3);
    Bytes tail = text_like(3000, 2);
    data.insert(data.end(), tail.begin(), tail.end());
    BinaryTreeMatchFinder tree(data, 100000, MAX_MATCH);
    HashChainMatchFinder chains(data, 100000, MAX_MATCH, 3);
    std::vector<FoundMatch> found;
    for (std::size_t pos = 0; pos < data.size(); ++pos) {
        std::vector<FoundMatch> want = brute_force_matches(data, pos);
        found.clear();
        tree.find(pos, found);
        ASSERT_EQ(found.size(), want.size()) << pos;
        for (std::size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(found[i].length, want[i].length) << pos;
            ASSERT_EQ(found[i].distance, want[i].distance) << pos;
        }
        FoundMatch longest = pos + 4 <= data.size() ? chains.find(pos, 0) : FoundMatch{0, 0};
        if (pos + 4 <= data.size()) {
            ASSERT_EQ(longest.length, want.empty() ? 0 : want.back().length) << pos;
            if (!want.empty()) {
                ASSERT_EQ(longest.distance, want.back().distance) << pos;
            }
        }
    }
}

std::uint64_t cost_under(const CostModel& model, std::span<const Token> tokens) {
    std::uint64_t total = 0;
    for (const Token& t : tokens)
        total += t.is_match() ? model.match_cost(t.length(), t.distance) : model.symbol[t.symbol];
    return total;
}

TEST(OptimalParser, NeverCostsMoreThanTheGreedyParseUnderTheSameCosts) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
        Bytes data = text_like(60000, seed);
        BinaryTreeMatchFinder finder(data, 64, MAX_MATCH);
        MatchCache cache;
        cache.fill(finder, 0, data.size(), MAX_MATCH);
        std::vector<Token> greedy = tokenize(data, 1);
        CostModel model = CostModel::from_tokens(greedy);
        std::vector<Token> best = optimal_parse(data, cache, 0, data.size(), model);
        EXPECT_TRUE(expand_tokens(best) == data);
        EXPECT_LE(cost_under(model, best), cost_under(model, greedy)) << seed;
        EXPECT_LT(cost_under(model, best) * 100, cost_under(model, greedy) * 99) << seed;
    }
}

// Counted exactly, a cut must save more than a block header's work is worth to the decoder (32
// bytes). Two halves of noise over 64 symbols and over a few more: over 66 a cut saves about 25
// bits and is not made, over 70 about 430 bits and is.
TEST(BlockSplitter, ExactCutsSaveMoreThanThirtyTwoBytes) {
    for (auto [alphabet, seed, cut] : {std::tuple{66u, 2u, false}, std::tuple{70u, 1u, true}}) {
        Bytes data = pseudo_random(6000, seed, 64);
        Bytes more = pseudo_random(6000, seed + 50, alphabet);
        data.insert(data.end(), more.begin(), more.end());
        std::vector<Token> tokens = tokenize(data, 6);
        std::vector<std::size_t> blocks = split_blocks(tokens, 256, true);
        ASSERT_EQ(blocks.size(), cut ? 2u : 1u) << alphabet;
        const std::span<const Token> all = tokens;
        const std::uint64_t whole = block_cost_bits(all);
        const std::uint64_t parts =
            block_cost_bits(all.first(blocks[0])) + (cut ? block_cost_bits(all.subspan(blocks[0])) : 0);
        EXPECT_TRUE(cut ? whole > parts + 256 : whole == parts) << alphabet;
    }
}

TEST(BlockSplitter, CutsWhereTheDataChangesAndKeepsBlocksWithinTheirLimit) {
    Bytes text = text_like(200000, 5);
    Bytes noise = pseudo_random(200000, 6);
    Bytes both = text;
    both.insert(both.end(), noise.begin(), noise.end());
    std::vector<Token> tokens = tokenize(both, 6);
    std::vector<Token> text_tokens = tokenize(text, 6);

    for (bool exact : {false, true}) {
        std::vector<std::size_t> blocks = split_blocks(tokens, 1024, exact);
        std::size_t sum = 0;
        for (std::size_t count : blocks) {
            EXPECT_LE(count, MAX_BLOCK_TOKENS);
            sum += count;
        }
        EXPECT_EQ(sum, tokens.size());
        // A cut falls within a few pieces of where the text ends.
        std::size_t at = 0;
        bool near_change = false;
        for (std::size_t count : blocks) {
            at += count;
            near_change |= at + 4096 > text_tokens.size() && at < text_tokens.size() + 4096;
        }
        EXPECT_TRUE(near_change) << exact;
    }
    std::vector<std::size_t> merged = merge_blocks(tokens, 8192);
    std::size_t sum = 0;
    for (std::size_t count : merged) {
        EXPECT_LE(count, MAX_BLOCK_TOKENS);
        sum += count;
    }
    EXPECT_EQ(sum, tokens.size());
}

}  // namespace
}  // namespace vez::pack
