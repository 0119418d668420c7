/*
 * Tallies symbols and distance classes over runs of tokens, the counts their codes are built from,
 * and turns tokens back into bytes. Each match counts once under its length symbol and once under
 * its distance class.
 */
#include "tokens.h"

namespace vez::pack {

void TokenCounts::add(std::span<const Token> run) {
    for (const Token& t : run) {
        ++symbols[t.symbol];
        if (t.is_match()) ++classes[static_cast<std::size_t>(distance_class(t.distance))];
    }
    tokens += run.size();
}

void TokenCounts::add(const TokenCounts& other) {
    for (std::size_t i = 0; i < symbols.size(); ++i) symbols[i] += other.symbols[i];
    for (std::size_t i = 0; i < classes.size(); ++i) classes[i] += other.classes[i];
    tokens += other.tokens;
}

Bytes expand_tokens(std::span<const Token> tokens) {
    Bytes out;
    for (const Token& t : tokens) {
        if (!t.is_match()) {
            out.push_back(static_cast<std::uint8_t>(t.symbol));
            continue;
        }
        // A distance of d copies from d + 1 bytes back, so d must be below the bytes out so far:
        // with 5 bytes out, distance 4 reaches the first byte and distance 5 throws.
        if (t.distance >= out.size()) throw std::invalid_argument("match reaches before the first byte");
        std::size_t from = out.size() - t.distance - 1;
        for (int i = 0; i < t.length(); ++i) out.push_back(out[from + static_cast<std::size_t>(i)]);
    }
    return out;
}

}  // namespace vez::pack
