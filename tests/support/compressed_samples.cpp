/*
 * Builds deterministic test inputs from seeded mt19937 generators, and turns each rare-form case
 * into a compressed archive entry. A case writes blocks through the local block helper, which
 * calls pack::write_block with the chosen forms, passes the BlockReport to the case's check, and
 * appends the block's tokens to one shared list. add_rare_forms then expands that list with
 * pack::expand_tokens to get the entry's bytes. It builds the header from those bytes and the
 * finished bit stream, so the header's sizes and CRC always describe exactly what the blocks
 * encode.
 */
#include "compressed_samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "compressor.h"
#include "crc32.h"
#include "sfx_run.h"

namespace vez::test {

using pack::BitWriter;
using pack::BlockForms;
using pack::BlockReport;
using pack::Bytes;
using pack::Token;

// Each byte is the low 8 bits of one generator output, so the same size and seed always give the
// same bytes.
Bytes random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Words from a small vocabulary with line breaks: compresses like ordinary prose.
Bytes text_bytes(std::size_t size, std::uint32_t seed) {
    // Exactly sixteen words, matching the rng() % 16 pick below.
    static const char* const words[] = {"the", "archive", "window", "of",  "entry", "decoder", "a",     "bytes",
                                        "CRC", "is",      "stub",   "and", "code",  "lengths", "block", "DOS"};
    std::mt19937 rng(seed);
    std::string out;
    // About one separator in eleven is CR LF. The last word may overrun size and is cut by the
    // resize.
    while (out.size() < size) {
        out += words[rng() % 16];
        out += rng() % 11 == 0 ? "\r\n" : " ";
    }
    out.resize(size);
    return bytes_of(out);
}

// Structured binary: little-endian records with counters, flags and some noise.
Bytes binary_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    // Each record is 8 bytes: a 4-byte little-endian counter, a flag from 0 to 3, a 0, an 0xFF and
    // a random byte. The resize may cut the last record short.
    for (std::uint32_t record = 0; out.size() < size; ++record) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(record >> (8 * i)));
        out.push_back(static_cast<std::uint8_t>(rng() % 4));
        out.push_back(0);
        out.push_back(0xFF);
        out.push_back(static_cast<std::uint8_t>(rng()));
    }
    out.resize(size);
    return out;
}

// Twenty byte values far apart, about equally frequent: symbol lengths of 4 and 5 bits with
// long runs of unused symbols between them.
Bytes sparse_bytes(std::size_t size, std::uint32_t seed) {
    static const std::uint8_t values[] = {0,  40,  41,  42,  43,  44,  45,  46,  47,  48,
                                          49, 100, 101, 102, 103, 104, 200, 201, 202, 203};
    std::mt19937 rng(seed);
    Bytes out(size);
    // The gaps between groups (50 to 99 and 105 to 199 unused) make long zero runs in the literal
    // lengths.
    for (auto& b : out) b = values[rng() % 20];
    return out;
}

// Sizes are truncated to 32 bits, and the CRC is taken over the uncompressed data.
pack::Header compressed_header(const std::string& name, const Bytes& data, const Bytes& packed) {
    pack::Header h;
    h.method = pack::METHOD_COMPRESSED;
    h.name = name;
    h.uncompressed_size = static_cast<std::uint32_t>(data.size());
    h.compressed_size = static_cast<std::uint32_t>(packed.size());
    h.file_crc = pack::crc32(data);
    return h;
}

namespace {

// Runs check before appending the tokens. all ends up holding every token of the entry in write
// order, which expand_tokens needs to rebuild the data.
void block(BitWriter& out, std::vector<Token>& all, const std::vector<Token>& tokens, const BlockForms& forms,
           const std::function<void(const BlockReport&)>& check) {
    BlockReport report;
    pack::write_block(out, tokens, forms, &report);
    check(report);
    all.insert(all.end(), tokens.begin(), tokens.end());
}

// Default forms and a check that accepts any report.
void block(BitWriter& out, std::vector<Token>& all, const std::vector<Token>& tokens) {
    block(out, all, tokens, {}, [](const BlockReport&) {});
}

std::vector<Token> literals(const Bytes& bytes) {
    std::vector<Token> out;
    for (std::uint8_t b : bytes) out.push_back(Token::literal(b));
    return out;
}

// Symbol i (of the given ones) used Fibonacci(i + 1) times, shuffled: a code as deep as 16 bits.
std::vector<std::uint16_t> fibonacci_symbols(const std::vector<std::uint16_t>& symbols, std::uint32_t seed) {
    std::vector<std::uint16_t> out;
    std::uint32_t a = 1, b = 1;
    for (std::uint16_t s : symbols) {
        out.insert(out.end(), a, s);
        std::uint32_t next = a + b;
        a = b;
        b = next;
    }
    std::shuffle(out.begin(), out.end(), std::mt19937(seed));
    return out;
}

// A block with Fibonacci literals and matches whose distance classes are Fibonacci too: symbol
// and distance codes of 16 bits. Needs a window of bytes before it.
std::vector<Token> deep_code_tokens() {
    std::vector<std::uint16_t> symbols;
    // The literals 'a' to 'q', seventeen in all.
    for (std::uint16_t s = 0; s < 17; ++s) symbols.push_back(static_cast<std::uint16_t>('a' + s));
    std::vector<std::uint16_t> classes;
    for (std::uint16_t c = 0; c < 17; ++c) classes.push_back(c);
    std::vector<std::uint16_t> lits = fibonacci_symbols(symbols, 1);
    std::vector<std::uint16_t> dists = fibonacci_symbols(classes, 2);
    std::mt19937 rng(3);
    std::vector<Token> out;
    // Both lists hold 4180 entries, so each step emits one literal and one match.
    for (std::size_t i = 0; i < std::max(lits.size(), dists.size()); ++i) {
        if (i < lits.size()) out.push_back(Token::literal(static_cast<std::uint8_t>(lits[i])));
        if (i < dists.size()) {
            int c = dists[i] == 16 ? 15 : dists[i];  // class 16 reaches past the window: 15 twice
            // A class c above 0 gives a distance from 2^(c-1) to 2^c - 1. For example, c = 3 gives
            // 4 to 7. Lengths cycle from 3 to 7.
            std::uint16_t d = c == 0 ? 0 : static_cast<std::uint16_t>((1u << (c - 1)) + rng() % (1u << (c - 1)));
            out.push_back(Token::match(3 + static_cast<int>(i % 5), std::min<std::uint16_t>(d, pack::MAX_DISTANCE)));
        }
    }
    return out;
}

// Symbol lengths of the block, the bit-length symbols they need, and a complete bit-length
// code over those that is as deep as their number allows.
std::vector<std::uint8_t> deep_bitlen_code(const std::vector<Token>& tokens) {
    // Counts the symbol of every token, literal or match, then limits the lengths to
    // MAX_CODE_LENGTH.
    std::vector<std::uint32_t> freq(pack::SYMBOL_CODE_COUNT, 0);
    for (const Token& t : tokens) ++freq[t.symbol];
    std::vector<std::uint8_t> symbol_lengths = pack::code_lengths(freq, pack::MAX_CODE_LENGTH);
    // Bit-length symbols 0 to 2 are always kept. Each distinct nonzero length l adds symbol l + 2.
    std::vector<int> needed = {0, 1, 2};
    for (std::uint8_t l : symbol_lengths)
        if (l != 0 && std::find(needed.begin(), needed.end(), l + 2) == needed.end()) needed.push_back(l + 2);
    std::vector<std::uint8_t> lengths(pack::BITLEN_CODE_COUNT, 0);
    // A chain: the i-th needed symbol gets length i + 1, and the last two share n - 1. This keeps
    // the code complete. For n = 4 the lengths are 1, 2, 3, 3, and 1/2 + 1/4 + 1/8 + 1/8 = 1.
    for (std::size_t i = 0; i < needed.size(); ++i)
        lengths[static_cast<std::size_t>(needed[i])] = static_cast<std::uint8_t>(std::min(i + 1, needed.size() - 1));
    return lengths;
}

// A full window of random literals, so later matches have bytes behind them as far back as the
// window reaches.
std::vector<Token> window_of_literals(std::uint32_t seed) { return literals(random_bytes(WINDOW, seed)); }

// A match at window position p (literals before it), as the last event of an entry.
FormCase match_at(const std::string& name, std::size_t p, int length, std::uint16_t d) {
    // Captures by value, so the case outlives the call. The match starts at output position p,
    // after p literals seeded with p. The trailing '.' follows it.
    return {name, [=](BitWriter& out, std::vector<Token>& all) {
                block(out, all, literals(random_bytes(p, static_cast<std::uint32_t>(p))));
                block(out, all, {Token::match(length, d), Token::literal('.')});
            }};
}

}  // namespace

// Built once on first call. Callers get a reference to the same list.
const std::vector<FormCase>& form_cases() {
    static const std::vector<FormCase> cases = {
        {"SYMLIT",
         [](BitWriter& out, std::vector<Token>& all) {
             // Only one literal symbol is used and there are no matches, so both codes should come
             // out single.
             block(out, all, std::vector<Token>(5000, Token::literal('x')), {.single_symbol_code = true},
                   [](const BlockReport& r) {
                       EXPECT_TRUE(r.symbol_single);
                       EXPECT_TRUE(r.distance_single);
                   });
         }},
        {"SYMMATCH",
         [](BitWriter& out, std::vector<Token>& all) {
             // A separate one-literal block, so the match-only block below has output behind it.
             block(out, all, {Token::literal('q')});
             // Three hundred identical matches use one symbol and one distance class.
             block(out, all, std::vector<Token>(300, Token::match(256, 0)),
                   {.single_symbol_code = true, .single_distance_code = true}, [](const BlockReport& r) {
                       EXPECT_TRUE(r.symbol_single);
                       EXPECT_TRUE(r.distance_single);
                   });
         }},
        {"DISTCLS",
         [](BitWriter& out, std::vector<Token>& all) {
             block(out, all, literals(random_bytes(64, 21)));
             std::mt19937 rng(22);
             std::vector<Token> matches;
             // Distances 32 to 63 all fall in class 6 (32 + rng() % 32). Lengths from 3 to 256
             // keep the symbol code from being single.
             for (int i = 0; i < 2000; ++i)
                 matches.push_back(
                     Token::match(3 + static_cast<int>(rng() % 254), static_cast<std::uint16_t>(32 + rng() % 32)));
             block(out, all, matches, {.single_distance_code = true}, [](const BlockReport& r) {
                 EXPECT_TRUE(r.distance_single);
                 EXPECT_FALSE(r.symbol_single);
             });
         }},
        {"BITLEN1",
         [](BitWriter& out, std::vector<Token>& all) {
             Bytes bits = random_bytes(3000, 23);
             // Masking leaves only literals 0 and 1, hence the count field of 2.
             for (auto& b : bits) b &= 1;
             block(out, all, literals(bits), {.single_bitlen_code = true}, [](const BlockReport& r) {
                 EXPECT_TRUE(r.bitlen_single);
                 EXPECT_EQ(r.symbol_count_field, 2);
             });
         }},
        {"BITLEN8",
         [](BitWriter& out, std::vector<Token>& all) {
             // Forces length 8 on all 256 literal symbols and 0 elsewhere, so one bit-length
             // symbol suffices.
             std::vector<std::uint8_t> eight(pack::SYMBOL_CODE_COUNT, 0);
             std::fill(eight.begin(), eight.begin() + 256, 8);
             block(out, all, literals(random_bytes(4000, 24)), {.symbol_lengths = eight, .single_bitlen_code = true},
                   [](const BlockReport& r) {
                       EXPECT_TRUE(r.bitlen_single);
                       EXPECT_EQ(r.symbol_count_field, 256);
                   });
         }},
        {"DEEPCODE",
         [](BitWriter& out, std::vector<Token>& all) {
             // The window comes first so deep_code_tokens' largest distances reach real bytes.
             block(out, all, window_of_literals(25));
             block(out, all, deep_code_tokens(), {}, [](const BlockReport& r) {
                 EXPECT_GT(r.max_symbol_length, 12);
                 EXPECT_GT(r.max_distance_length, 8);
             });
         }},
        {"DEEPBL",
         [](BitWriter& out, std::vector<Token>& all) {
             block(out, all, window_of_literals(26));
             std::vector<Token> tokens = deep_code_tokens();
             // More than nine distinct needed symbols push the chain code past 8 bits.
             block(out, all, tokens, {.bitlen_lengths = deep_bitlen_code(tokens)},
                   [](const BlockReport& r) { EXPECT_GT(r.max_bitlen_length, 8); });
         }},
        {"ZRUN0",
         [](BitWriter& out, std::vector<Token>& all) {
             // The text leaves unused byte values in runs, which must then be coded with zero-run
             // symbol 0 alone.
             block(out, all, literals(text_bytes(5000, 27)), {.max_zero_run_symbol = 0}, [](const BlockReport& r) {
                 EXPECT_GT(r.zero_run_uses[0], 0);
                 EXPECT_EQ(r.zero_run_uses[1] + r.zero_run_uses[2], 0);
             });
         }},
        {"ZRUN1",
         [](BitWriter& out, std::vector<Token>& all) {
             block(out, all, literals(text_bytes(5000, 28)), {.max_zero_run_symbol = 1}, [](const BlockReport& r) {
                 EXPECT_GT(r.zero_run_uses[1], 0);
                 EXPECT_EQ(r.zero_run_uses[2], 0);
             });
         }},
        {"ZRUN2",
         [](BitWriter& out, std::vector<Token>& all) {
             // Default forms; sparse_bytes' long gaps should bring zero-run symbol 2 into use.
             block(out, all, literals(sparse_bytes(5000, 29)), {},
                   [](const BlockReport& r) { EXPECT_GT(r.zero_run_uses[2], 0); });
         }},
        {"BLZRUNS",
         [](BitWriter& out, std::vector<Token>& all) {
             // The 2-bit run after the third bit-length length, each value; the third length
             // (zero-run symbol 2) is in use, so the run follows a length that is not 0.
             for (int z = 0; z <= 3; ++z)
                 block(out, all, literals(sparse_bytes(3000, 30u + static_cast<std::uint32_t>(z))),
                       {.bitlen_zero_run = z}, [z](const BlockReport& r) {
                           EXPECT_EQ(r.bitlen_zero_run, z);
                           EXPECT_GT(r.zero_run_uses[2], 0);
                       });
         }},
        {"B65536",
         [](BitWriter& out, std::vector<Token>& all) {
             // A block of exactly 65536 symbols (size field 0), another one, then one symbol.
             std::vector<Token> big = literals(text_bytes(65536, 34));
             block(out, all, big);
             // Replaces 256 literals with length-256 matches. The second block keeps 65536 symbols
             // but expands to 65280 more bytes.
             for (int i = 0; i < 65536; i += 256) big[static_cast<std::size_t>(i)] = Token::match(256, 0);
             block(out, all, big);
             block(out, all, {Token::literal('!')});
         }},
        {"B65536E",
         [](BitWriter& out, std::vector<Token>& all) {
             // The entry ends with the block: no further header may be read.
             block(out, all, literals(random_bytes(65536, 35)));
         }},
        {"FAR",
         [](BitWriter& out, std::vector<Token>& all) {
             // Distances cycle through MAX_DISTANCE, one less and two less, with lengths 3 to 256.
             block(out, all, window_of_literals(36));
             std::vector<Token> far;
             for (int i = 0; i < 200; ++i)
                 far.push_back(Token::match(3 + i % 254, static_cast<std::uint16_t>(pack::MAX_DISTANCE - i % 3)));
             block(out, all, far);
         }},
        {"OVERLAP",
         [](BitWriter& out, std::vector<Token>& all) {
             // Distances 0 to 2 with lengths 3 to 9 copy from output the match is still writing. A
             // literal every fifth step and a length-256 match every 97th vary the pattern.
             std::vector<Token> t = literals(bytes_of("ab"));
             for (int i = 0; i < 3000; ++i) {
                 t.push_back(Token::match(3 + i % 7, static_cast<std::uint16_t>(i % 3)));
                 if (i % 5 == 0) t.push_back(Token::literal(static_cast<std::uint8_t>(i)));
                 if (i % 97 == 0) t.push_back(Token::match(256, 0));
             }
             block(out, all, t);
         }},
        {"MANYBLK",
         [](BitWriter& out, std::vector<Token>& all) {
             // Tokenized at level 6, then written 7 tokens per block. The last block holds
             // whatever remains.
             std::vector<Token> t = pack::tokenize(text_bytes(40000, 37), 6);
             for (std::size_t at = 0; at < t.size(); at += 7)
                 block(out, all,
                       {t.begin() + static_cast<std::ptrdiff_t>(at),
                        t.begin() + static_cast<std::ptrdiff_t>(std::min(at + 7, t.size()))});
         }},
    };
    return cases;
}

void add_rare_forms(pack::ArchiveWriter& writer, std::vector<Entry>& entries) {
    // A copy, so the window-edge cases can be added without touching the shared list.
    std::vector<FormCase> cases = form_cases();
    cases.push_back(match_at("FASTEND", WINDOW - 258, 256, 10));  // last block move: ends at 26621
    cases.push_back(match_at("SLOWEND", WINDOW - 257, 256, 10));
    cases.push_back(match_at("EXACTEND", WINDOW - 256, 256, 1000));  // ends exactly at 26624
    cases.push_back(match_at("WRAPEND", WINDOW - 24, 100, 3));       // continues at position 0
    cases.push_back(match_at("SRCWRAP", WINDOW + 50, 200, 60));      // source runs over the end
    cases.push_back(match_at("SRCBACK", WINDOW + 10, 5, 100));       // source before position 0
    cases.push_back(match_at("SAMEPOS", WINDOW + 300, 256, pack::MAX_DISTANCE));

    // Each case gets a fresh writer and token list. SCOPED_TRACE names the case in any failure
    // from its checks.
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.name);
        BitWriter out;
        std::vector<Token> tokens;
        c.write(out, tokens);
        Bytes packed = out.finish();
        // The entry's bytes come from the tokens, so the header and the expected files agree with
        // the bit stream.
        Bytes data = pack::expand_tokens(tokens);
        writer.add_raw(compressed_header(c.name, data, packed), packed);
        entries.push_back({c.name, data});
    }
}

}  // namespace vez::test
