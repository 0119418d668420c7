// LZ77 over hash chains, greedy at the low levels and lazy above, then blocks of at most 65536
// tokens.
//
// For whoever takes this file over: the level dispatch is deliberately plain — levels map to
// a row of MatchParams and every level goes through the same tokenize + encode_tokens path.
// A level that wants another parser (near-optimal parsing, block splitting by
// block_cost_bits) gets its own branch in compress(); tokenize() stays the fast path.
#include "compressor.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

namespace vez::pack {

namespace {

constexpr std::size_t WINDOW_BYTES = 26624;  // a match starts at most this many bytes back
constexpr int HASH_BITS = 15;
constexpr std::uint32_t HASH_SIZE = 1u << HASH_BITS;
constexpr std::uint32_t CHAIN_SIZE = 32768;  // ring of previous positions, larger than the window
constexpr std::uint16_t FAR_FOR_SHORTEST = 4096;  // a 3-byte match further back costs more than literals

struct MatchParams {
    int max_chain;     // candidates looked at per position
    int nice_length;   // stop looking once a match is this long
    bool lazy;         // try the next position before taking a match
    int lazy_limit;    // do not look for a better match once one is this long
};

constexpr std::array<MatchParams, MAX_LEVEL + 1> LEVELS{{
    {0, 0, false, 0},  // unused
    {4, 16, false, 0},
    {8, 32, false, 0},
    {16, 64, false, 0},
    {16, 32, true, 16},
    {32, 64, true, 32},
    {128, 128, true, 64},
    {256, 192, true, 128},
    {1024, 256, true, 256},
    {4096, 256, true, 256},
}};

std::uint32_t hash3(const std::uint8_t* p) {
    std::uint32_t v = static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
    return (v * 2654435761u) >> (32 - HASH_BITS);
}

class Matcher {
public:
    Matcher(std::span<const std::uint8_t> data, const MatchParams& params)
        : data_(data), params_(params), head_(HASH_SIZE, -1), prev_(CHAIN_SIZE, -1) {}

    // Records position pos (which must have 3 bytes from it) in the chains.
    void insert(std::size_t pos) {
        std::uint32_t h = hash3(&data_[pos]);
        prev_[pos % CHAIN_SIZE] = head_[h];
        head_[h] = static_cast<std::int64_t>(pos);
    }

    struct Match {
        int length = 0;
        std::uint16_t distance = 0;
    };

    // The longest match for pos among the positions already inserted.
    Match longest(std::size_t pos) const {
        Match best;
        std::size_t limit = std::min<std::size_t>(MAX_MATCH, data_.size() - pos);
        if (limit < static_cast<std::size_t>(MIN_MATCH)) return best;
        std::int64_t candidate = head_[hash3(&data_[pos])];
        for (int chain = params_.max_chain; candidate >= 0 && chain > 0; --chain) {
            std::size_t from = static_cast<std::size_t>(candidate);
            if (pos - from > WINDOW_BYTES) break;
            if (data_[from + static_cast<std::size_t>(best.length)] == data_[pos + static_cast<std::size_t>(best.length)] ||
                best.length == 0) {
                std::size_t n = 0;
                while (n < limit && data_[from + n] == data_[pos + n]) ++n;
                if (static_cast<int>(n) > best.length) {
                    std::uint16_t d = static_cast<std::uint16_t>(pos - from - 1);
                    if (n > static_cast<std::size_t>(MIN_MATCH) || d < FAR_FOR_SHORTEST) {
                        best.length = static_cast<int>(n);
                        best.distance = d;
                        if (best.length >= params_.nice_length || n == limit) break;
                    }
                }
            }
            std::int64_t next = prev_[from % CHAIN_SIZE];
            if (next >= candidate) break;  // the ring slot was reused by a newer position
            candidate = next;
        }
        return best;
    }

private:
    std::span<const std::uint8_t> data_;
    MatchParams params_;
    std::vector<std::int64_t> head_;
    std::vector<std::int64_t> prev_;
};

}  // namespace

std::vector<Token> tokenize(std::span<const std::uint8_t> data, int level) {
    if (level < MIN_LEVEL || level > MAX_LEVEL) throw std::invalid_argument("level " + std::to_string(level));
    const MatchParams& params = LEVELS[static_cast<std::size_t>(level)];
    Matcher matcher(data, params);
    std::vector<Token> tokens;
    tokens.reserve(data.size() / 2 + 1);
    std::size_t inserted = 0;  // positions below this are in the chains
    auto insert_up_to = [&](std::size_t end) {
        for (; inserted < end && inserted + static_cast<std::size_t>(MIN_MATCH) <= data.size(); ++inserted)
            matcher.insert(inserted);
        inserted = std::max(inserted, end);
    };

    std::size_t pos = 0;
    Matcher::Match pending;  // lazy: the match found at pos, not yet taken
    bool have_pending = false;
    while (pos < data.size()) {
        Matcher::Match here = have_pending ? pending : matcher.longest(pos);
        have_pending = false;
        insert_up_to(pos + 1);
        if (here.length >= MIN_MATCH && params.lazy && here.length < params.lazy_limit && pos + 1 < data.size()) {
            Matcher::Match next = matcher.longest(pos + 1);
            if (next.length > here.length) {
                tokens.push_back(Token::literal(data[pos]));
                ++pos;
                pending = next;
                have_pending = true;
                continue;
            }
        }
        if (here.length >= MIN_MATCH) {
            tokens.push_back(Token::match(here.length, here.distance));
            pos += static_cast<std::size_t>(here.length);
            insert_up_to(pos);
        } else {
            tokens.push_back(Token::literal(data[pos]));
            ++pos;
        }
    }
    return tokens;
}

Bytes compress(std::span<const std::uint8_t> data, int level) {
    std::vector<Token> tokens = tokenize(data, level);
    return encode_tokens(tokens);
}

}  // namespace vez::pack
