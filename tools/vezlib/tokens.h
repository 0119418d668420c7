// Tokens, what compressed data is made of before it is coded: literal bytes and matches.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common.h"
#include "format.h"

namespace vez::pack {

// One symbol of the symbol code. symbol 0..255: that literal byte; 256..509: a match of
// symbol - 253 bytes (3..256) copying from distance + 1 bytes back (distance 0..26623).
struct Token {
    std::uint16_t symbol;
    std::uint16_t distance;

    static constexpr Token literal(std::uint8_t byte) { return Token{byte, 0}; }
    static constexpr Token match(int length, std::uint16_t distance) {
        if (length < MIN_MATCH || length > MAX_MATCH) throw std::invalid_argument("match length out of 3..256");
        return Token{static_cast<std::uint16_t>(length + MATCH_LENGTH_BIAS), distance};
    }
    constexpr bool is_match() const { return symbol >= FIRST_MATCH_SYMBOL; }
    constexpr int length() const { return is_match() ? symbol - MATCH_LENGTH_BIAS : 1; }
    friend constexpr bool operator==(const Token&, const Token&) = default;
};

// How often each symbol and each distance class occurs in some tokens: what their codes are
// built from.
struct TokenCounts {
    std::array<std::uint32_t, SYMBOL_CODE_COUNT> symbols{};
    std::array<std::uint32_t, DISTANCE_CODE_COUNT> classes{};
    std::size_t tokens = 0;

    void add(std::span<const Token> run);
    void add(const TokenCounts& other);
};

// The bytes the tokens stand for (matches may not reach before the first byte).
Bytes expand_tokens(std::span<const Token> tokens);

// What was worked out for the last N small runs of tokens, found again by the tokens
// themselves; a new one takes the place of the oldest. Each thread keeps its own.
template <typename Value, std::size_t N>
class KeptByTokens {
public:
    static constexpr std::size_t MAX_TOKENS = 1024;  // longer runs are rare and worth working out

    const Value* find(std::span<const Token> tokens) const {
        for (const Kept& k : kept_)
            if (k.valid && std::equal(tokens.begin(), tokens.end(), k.tokens.begin(), k.tokens.end())) return &k.value;
        return nullptr;
    }

    const Value& add(std::span<const Token> tokens, Value value) {
        Kept& k = kept_[next_];
        next_ = (next_ + 1) % N;
        k.valid = false;
        k.tokens.assign(tokens.begin(), tokens.end());
        k.value = std::move(value);
        k.valid = true;
        return k.value;
    }

private:
    struct Kept {
        std::vector<Token> tokens;
        Value value{};
        bool valid = false;
    };
    std::array<Kept, N> kept_{};
    std::size_t next_ = 0;
};

}  // namespace vez::pack
