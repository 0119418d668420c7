// The encoder against the stub's decoder, in-process: random token streams cut into random
// blocks with random header forms must decode (decode_entry over a real file) to the bytes
// they stand for; and the encoder's codes are the optimal length-limited ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <queue>
#include <random>
#include <stdexcept>

#include "archive/reader.h"
#include "checksum/crc32.h"
#include "crc32.h"
#include "decode/decode.h"
#include "driver/driver.h"
#include "encoder.h"
#include "sfx_run.h"

namespace vez::test {
namespace {

using pack::BitWriter;
using pack::BlockForms;
using pack::Bytes;
using pack::Token;

// ---------------------------------------------------------------------------------------------
// Optimal codes

std::uint64_t cost(const std::vector<std::uint32_t>& freq, const std::vector<std::uint8_t>& lengths) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < freq.size(); ++i) bits += std::uint64_t{freq[i]} * lengths[i];
    return bits;
}

// Sums 2^-l over the used lengths; 1.0 means the code is complete. For example, lengths 1, 2, 2
// give 0.5 + 0.25 + 0.25 = 1. The sum stays exact in a double because every term is a power of two
// no smaller than 2^-255, so comparing with 1.0 is exact.
double kraft(const std::vector<std::uint8_t>& lengths) {
    double sum = 0;
    for (std::uint8_t l : lengths)
        if (l != 0) sum += std::ldexp(1.0, -l);
    return sum;
}

// The cost of an unlimited Huffman code, merged the textbook way.
std::uint64_t huffman_cost(const std::vector<std::uint32_t>& freq) {
    // A min-heap: each merge of the two smallest weights adds a + b, because every symbol under
    // the new node gets one more bit. For frequencies 1, 1, 2 the total is 2 + 4 = 6, which is
    // lengths 2, 2, 1. With one used symbol nothing merges and the cost is 0.
    std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> queue;
    for (std::uint32_t f : freq)
        if (f != 0) queue.push(f);
    std::uint64_t total = 0;
    while (queue.size() > 1) {
        std::uint64_t a = queue.top();
        queue.pop();
        std::uint64_t b = queue.top();
        queue.pop();
        total += a + b;
        queue.push(a + b);
    }
    return total;
}

// The cheapest complete code of at most max_length bits, by trying every assignment of
// non-decreasing lengths to the symbols in order of falling frequency.
std::uint64_t brute_force_cost(std::vector<std::uint32_t> freq, int max_length) {
    // Zeros are dropped and the rest sorted falling, so non-decreasing lengths in this order cover
    // the optimal codes; a more frequent symbol never needs a longer code.
    freq.erase(std::remove(freq.begin(), freq.end(), 0u), freq.end());
    std::sort(freq.rbegin(), freq.rend());
    std::uint64_t best = UINT64_MAX;
    std::function<void(std::size_t, int, double, std::uint64_t)> search = [&](std::size_t i, int min_length,
                                                                              double space, std::uint64_t bits) {
        if (i == freq.size()) {
            // Only an exactly filled space counts as complete; subtracting powers of two keeps
            // space exact.
            if (space == 0) best = std::min(best, bits);
            return;
        }
        for (int l = min_length; l <= max_length; ++l) {
            double left = space - std::ldexp(1.0, -l);
            // A longer length takes less space, so an overflowing one is skipped rather than
            // ending the loop.
            if (left < 0) continue;
            search(i + 1, l, left, bits + std::uint64_t{freq[i]} * static_cast<std::uint64_t>(l));
        }
    };
    // If no complete code fits the limit, for example 5 symbols under 2 bits, best stays
    // UINT64_MAX.
    search(0, 1, 1.0, 0);
    return best;
}

TEST(EncoderCodes, LengthsAreOptimalUnderTheirLimit) {
    std::mt19937 rng(1);
    for (int round = 0; round < 200; ++round) {
        std::size_t n = 2 + rng() % 9;
        std::vector<std::uint32_t> freq(n);
        // About a third of the symbols are unused; the rest get 1 to 2^k with k up to 11, so the
        // counts are skewed enough to make the limit bind.
        for (auto& f : freq) f = rng() % 3 == 0 ? 0 : 1 + static_cast<std::uint32_t>(rng() % (1u << (rng() % 12)));
        int used = static_cast<int>(std::count_if(freq.begin(), freq.end(), [](std::uint32_t f) { return f != 0; }));
        if (used < 2) continue;
        // The limit is never below ceil(log2(used)), the least depth a complete code can have,
        // plus 0 to 2. For example, 5 used symbols give a limit of 3 to 5.
        int limit = std::max(1, static_cast<int>(std::ceil(std::log2(used)))) + static_cast<int>(rng() % 3);
        SCOPED_TRACE("round " + std::to_string(round) + ", limit " + std::to_string(limit));
        std::vector<std::uint8_t> lengths = pack::code_lengths(freq, limit);
        EXPECT_EQ(kraft(lengths), 1.0);
        for (std::size_t i = 0; i < n; ++i) {
            // A length is zero exactly when its frequency is zero.
            EXPECT_EQ(lengths[i] == 0, freq[i] == 0);
            EXPECT_LE(lengths[i], limit);
        }
        EXPECT_EQ(cost(freq, lengths), brute_force_cost(freq, limit));
    }
}

TEST(EncoderCodes, SixteenBitLimitGivesHuffmanCostWhereHuffmanFitsAndACompleteCodeWhereItDoesNot) {
    std::mt19937 rng(2);
    for (int round = 0; round < 40; ++round) {
        std::vector<std::uint32_t> freq(510, 0);
        // No frequency below a thousandth of the largest: Huffman needs fewer than 16 bits.
        for (auto& f : freq) f = rng() % 4 == 0 ? 0 : 1000 + static_cast<std::uint32_t>(rng() % 5000);
        std::vector<std::uint8_t> lengths = pack::code_lengths(freq, 16);
        EXPECT_EQ(kraft(lengths), 1.0);
        EXPECT_EQ(cost(freq, lengths), huffman_cost(freq));
    }
    // Fibonacci frequencies want a code 24 deep: limited to 16, still complete, and costlier.
    std::vector<std::uint32_t> fib = {1, 1};
    while (fib.size() < 25) fib.push_back(fib[fib.size() - 1] + fib[fib.size() - 2]);
    std::vector<std::uint8_t> lengths = pack::code_lengths(fib, 16);
    // Limiting the code pushes the deepest codes to exactly the 16-bit limit.
    EXPECT_EQ(*std::max_element(lengths.begin(), lengths.end()), 16);
    EXPECT_EQ(kraft(lengths), 1.0);
    EXPECT_GT(cost(fib, lengths), huffman_cost(fib));
    // A 4-bit limit holds at most 16 codes, so 17 symbols are rejected.
    EXPECT_THROW(pack::code_lengths(std::vector<std::uint32_t>(17, 1), 4), std::invalid_argument);
}

TEST(EncoderCodes, NoOrOneSymbolUsed) {
    EXPECT_EQ(pack::code_lengths(std::vector<std::uint32_t>(5, 0), 16), std::vector<std::uint8_t>(5, 0));
    // A single used symbol gets length 1, even though that leaves half the code space unused.
    EXPECT_EQ(pack::code_lengths(std::vector<std::uint32_t>{0, 0, 9}, 16), (std::vector<std::uint8_t>{0, 0, 1}));
}

TEST(EncoderCodes, BitWriterPacksMostSignificantBitFirst) {
    BitWriter w;
    w.put(0b101, 3);
    // Putting zero bits adds nothing.
    w.put(0, 0);
    w.put(0x1FF, 9);
    EXPECT_EQ(w.bit_count(), 12u);
    w.put(0xDEADBEEF, 32);
    // The bits 1011 1111 1111 and then the 32 bits make 44, padded with zeros to 6 bytes. finish
    // also empties the writer, so its count returns to 0.
    EXPECT_EQ(w.finish(), (Bytes{0xBF, 0xFD, 0xEA, 0xDB, 0xEE, 0xF0}));
    EXPECT_EQ(w.bit_count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Random streams through the stub's decoder

class RoundTrip : public ::testing::Test {
protected:
    // A test run (-t): the extractor's write_output then only runs the CRC.
    void SetUp() override {
        // The CRC table is built before any crc_start. reset_stub runs both here and in TearDown,
        // so no stub state carries from one test to the next.
        build_crc_table();
        reset_stub();
        ASSERT_TRUE(parse_argument("-t"));
    }
    void TearDown() override { reset_stub(); }

    // Decodes packed as an entry of size bytes and returns the CRC of what came out.
    std::uint32_t decode_crc(const Bytes& packed, std::size_t size) {
        std::string path = (dir_ / "entry").string();
        pack::write_file(path, packed);
        // The written file becomes the archive that decode_entry reads from.
        if (!open_archive(path.c_str())) {
            ADD_FAILURE() << "cannot open " << path;
            return 0;
        }
        crc_start();
        // The first argument is the packed size in bytes; the second is the size of what it
        // decodes to.
        decode_entry(static_cast<std::uint32_t>(packed.size()), static_cast<std::uint32_t>(size));
        close_archive();
        // The register is complemented to give the value that is compared with pack::crc32.
        return ~crc_register;
    }

    TempDir dir_;
};

// Tokens of one kind of data: a literal alphabet of some size, matches of varied reach.
std::vector<Token> random_tokens(std::mt19937& rng, std::size_t count) {
    // Literals come from 1 to 256 values starting at base; the uint8_t cast wraps them past 255.
    int alphabet = 1 + static_cast<int>(rng() % 256);
    int base = static_cast<int>(rng() % 256);
    int max_class = 1 + static_cast<int>(rng() % 15);
    int match_percent = static_cast<int>(rng() % 101);
    std::vector<Token> out;
    std::size_t produced = 0;
    while (out.size() < count) {
        // The first token is always a literal, since a match needs earlier output.
        if (produced > 0 && static_cast<int>(rng() % 100) < match_percent) {
            int c = static_cast<int>(rng() % static_cast<unsigned>(max_class + 1));
            // Class 0 gives distance 0, and class c gives a distance in [2^(c-1), 2^c); for
            // example, class 3 gives 4 to 7. The distance is then clamped to produced - 1 and to
            // MAX_DISTANCE.
            std::uint32_t d = c == 0 ? 0 : (1u << (c - 1)) + rng() % (1u << (c - 1));
            d = std::min<std::uint32_t>({d, static_cast<std::uint32_t>(produced - 1), pack::MAX_DISTANCE});
            // A quarter of the matches are 253 to 256 long; the rest are 3 to 32.
            int length = rng() % 4 == 0 ? 256 - static_cast<int>(rng() % 4) : 3 + static_cast<int>(rng() % 30);
            out.push_back(Token::match(length, static_cast<std::uint16_t>(d)));
            produced += static_cast<std::size_t>(length);
        } else {
            out.push_back(Token::literal(static_cast<std::uint8_t>(base + static_cast<int>(rng() % alphabet))));
            ++produced;
        }
    }
    return out;
}

BlockForms random_forms(std::mt19937& rng) {
    BlockForms forms;
    forms.max_zero_run_symbol = static_cast<int>(rng() % 3);
    // In a third of the blocks bitlen_zero_run is also set, to 0 to 3.
    if (rng() % 3 == 0) forms.bitlen_zero_run = static_cast<int>(rng() % 4);
    return forms;
}

TEST_F(RoundTrip, RandomStreamsInRandomBlocksDecodeToTheirBytes) {
    std::mt19937 rng(3);
    int forms_taken = 0;
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // One round in eight has 70000 to 139999 tokens; the others have 1 to 5000.
        std::size_t count = rng() % 8 == 0 ? 70000 + rng() % 70000 : 1 + rng() % 5000;
        std::vector<Token> tokens = random_tokens(rng, count);
        BitWriter out;
        for (std::size_t at = 0; at < tokens.size();) {
            // A quarter of the blocks are MAX_BLOCK_TOKENS long and the others 1 to 3000, each cut
            // to what remains.
            std::size_t size =
                std::min<std::size_t>(tokens.size() - at, rng() % 4 == 0 ? pack::MAX_BLOCK_TOKENS : 1 + rng() % 3000);
            std::span<const Token> block(tokens.data() + at, size);
            try {
                pack::write_block(out, block, random_forms(rng));
                ++forms_taken;
            } catch (const std::invalid_argument&) {
                std::size_t before = out.bit_count();
                // The default form must still be written, and its cost must match block_cost_bits
                // exactly.
                pack::write_block(out, block);  // a form this block cannot take
                EXPECT_EQ(out.bit_count() - before, pack::block_cost_bits(block));
            }
            at += size;
        }
        Bytes data = pack::expand_tokens(tokens);
        // Decoding every block in sequence must give the CRC of the bytes the tokens expand to.
        ASSERT_EQ(decode_crc(out.finish(), data.size()), pack::crc32(data));
    }
    // More than 300 blocks must take a random form, so the forms are tested and not only the
    // fallback.
    EXPECT_GT(forms_taken, 300);
}

TEST_F(RoundTrip, EncodedTokensOfAnyBlockSizeDecode) {
    std::mt19937 rng(4);
    std::vector<Token> tokens = random_tokens(rng, 140000);
    Bytes data = pack::expand_tokens(tokens);
    for (std::size_t max_block : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{255}, std::size_t{65535},
                                  pack::MAX_BLOCK_TOKENS}) {
        SCOPED_TRACE("blocks of " + std::to_string(max_block));
        // Block sizes below 10 are run over only the first 3000 tokens.
        std::span<const Token> part(tokens.data(), max_block < 10 ? 3000 : tokens.size());
        Bytes expected = pack::expand_tokens(part);
        EXPECT_EQ(decode_crc(pack::encode_tokens(part, max_block), expected.size()), pack::crc32(expected));
    }
    // With no block size given, encode_tokens chooses its own.
    EXPECT_EQ(decode_crc(pack::encode_tokens(tokens), data.size()), pack::crc32(data));
}

}  // namespace
}  // namespace vez::test
