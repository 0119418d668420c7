// The decoder's pieces in-process: the decode-table builder over length sets, the bit input
// over a real file as archive_file (what it reads, when, and where it leaves the file), and
// the small-length form of the code descriptions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/reader.h"
#include "decode/decoder.h"
#include "driver/driver.h"
#include "encoder.h"
#include "platform/platform.h"
#include "sfx_run.h"

namespace vez::test {
namespace {

using pack::Bytes;

// ---------------------------------------------------------------------------------------------
// Table builder

// Canonical codes written out as bit strings, built the plain way: for each length in turn,
// symbols in order, each code the previous one plus 1, the first of a length twice the code
// after the last of the length before.
std::vector<std::string> canonical_bit_strings(const std::vector<std::uint8_t>& lengths) {
    std::vector<std::string> codes(lengths.size());
    std::uint32_t code = 0;
    for (int l = 1; l <= 16; ++l) {
        for (std::size_t s = 0; s < lengths.size(); ++s) {
            if (lengths[s] != l) continue;
            for (int b = l - 1; b >= 0; --b) codes[s] += (code >> b & 1) ? '1' : '0';
            ++code;
        }
        code <<= 1;
    }
    return codes;
}

// The symbol that the built table and trees give for 16 bits of stream, walked as the symbol
// decoders walk them.
int walk(const std::vector<std::uint16_t>& lookup, int index_bits, int symbol_count, std::uint16_t bits) {
    int c = lookup[static_cast<std::size_t>(bits >> (16 - index_bits))];
    std::uint16_t mask = static_cast<std::uint16_t>(1u << (15 - index_bits));
    while (c >= symbol_count) {
        if (mask == 0) return -1;
        c = (bits & mask) != 0 ? tree_right[c] : tree_left[c];
        mask >>= 1;
    }
    return c;
}

std::string bit_string(std::uint16_t bits) {
    std::string out;
    for (int b = 15; b >= 0; --b) out += (bits >> b & 1) ? '1' : '0';
    return out;
}

struct Built {
    std::vector<std::uint16_t> lookup;
    std::size_t nodes_used;  // tree nodes changed from the canary
};

constexpr std::uint16_t CANARY = 0xC0DE;

Built build(const std::vector<std::uint8_t>& given, int symbol_count, int index_bits) {
    std::vector<std::uint8_t> lengths(given);
    lengths.resize(static_cast<std::size_t>(symbol_count), 0);
    std::size_t entries = std::size_t{1} << index_bits;
    std::vector<std::uint16_t> lookup(entries + 8, CANARY);  // 8 canaries past the table
    std::fill(std::begin(tree_left), std::end(tree_left), CANARY);
    std::fill(std::begin(tree_right), std::end(tree_right), CANARY);
    build_decode_table(static_cast<std::int16_t>(symbol_count), lengths.data(), index_bits, lookup.data(),
                       static_cast<std::uint16_t>(entries));
    for (std::size_t i = entries; i < lookup.size(); ++i) EXPECT_EQ(lookup[i], CANARY) << "past the table";
    std::size_t used = 0;
    for (int k = 0; k < TREE_NODES; ++k) {
        if (tree_left[k] == CANARY && tree_right[k] == CANARY) continue;
        EXPECT_GE(k, symbol_count) << "nodes are numbered from the symbol count";
        ++used;
    }
    lookup.resize(entries);
    return {lookup, used};
}

// Every 16-bit value decodes to the symbol whose canonical code is its prefix.
void expect_decodes_canonically(const std::vector<std::uint8_t>& given, int symbol_count, int index_bits) {
    Built b = build(given, symbol_count, index_bits);
    std::vector<std::uint8_t> lengths(given);
    lengths.resize(static_cast<std::size_t>(symbol_count), 0);
    std::vector<std::string> codes = canonical_bit_strings(lengths);
    for (std::uint32_t v = 0; v < 65536; ++v) {
        std::string bits = bit_string(static_cast<std::uint16_t>(v));
        int expected = -1;
        for (std::size_t s = 0; s < codes.size(); ++s)
            if (!codes[s].empty() && bits.compare(0, codes[s].size(), codes[s]) == 0) expected = static_cast<int>(s);
        ASSERT_EQ(walk(b.lookup, index_bits, symbol_count, static_cast<std::uint16_t>(v)), expected) << bits;
    }
}

TEST(DecodeTable, TwoCodesOfOneBitSplitTheTable) {
    Built b = build({1, 1}, 19, 8);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(b.lookup[static_cast<std::size_t>(i)], i < 128 ? 0 : 1) << i;
    EXPECT_EQ(b.nodes_used, 0u);
}

TEST(DecodeTable, CanonicalCodesInLengthThenSymbolOrder) {
    // Lengths 2, 1, 3, 3: symbol 1 is 0, symbol 0 is 10, symbol 2 is 110, symbol 3 is 111.
    EXPECT_EQ(canonical_bit_strings({2, 1, 3, 3}), (std::vector<std::string>{"10", "0", "110", "111"}));
    Built b = build({2, 1, 3, 3}, 17, 8);
    for (int i = 0; i < 256; ++i) {
        int expected = i < 128 ? 1 : i < 192 ? 0 : i < 224 ? 2 : 3;
        EXPECT_EQ(b.lookup[static_cast<std::size_t>(i)], expected) << i;
    }
}

struct CompleteCase {
    const char* name;
    std::vector<std::uint8_t> lengths;
    int symbol_count;
    int index_bits;
    std::size_t nodes;  // inner tree nodes a complete code of these lengths needs
};

TEST(DecodeTable, CompleteCodesDecodeEveryBitPatternToItsSymbol) {
    std::vector<std::uint8_t> deep_small = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 16};
    std::vector<std::uint8_t> sixteen_of_four(16, 4);
    std::vector<std::uint8_t> two_roots = {1, 2, 3, 4, 5, 6, 7, 9, 9, 9, 9};
    // The symbol code: 255 literals of 8 bits, and in the last 8-bit space codes of 9..16 bits
    // (the ones above 12 in a tree below the last table entry).
    std::vector<std::uint8_t> symbol_code(510, 0);
    std::fill(symbol_code.begin(), symbol_code.begin() + 255, 8);
    for (int i = 0; i < 8; ++i) symbol_code[static_cast<std::size_t>(300 + i)] = static_cast<std::uint8_t>(9 + i);
    symbol_code[509] = 16;
    std::vector<std::uint8_t> all_eight(510, 0);
    std::fill(all_eight.begin(), all_eight.begin() + 256, 8);
    std::vector<CompleteCase> cases = {
        {"codes of 1 to 16 bits, 17 symbols", deep_small, 17, 8, 8},
        {"short codes filling the table exactly", sixteen_of_four, 19, 8, 0},
        {"9-bit codes under two table entries", two_roots, 17, 8, 2},
        {"symbol code with 13 to 16 bit codes", symbol_code, 510, 12, 4},
        {"symbol code of 256 eight-bit codes", all_eight, 510, 12, 0},
        {"bit-length code with 12 bits, 19 symbols", {2, 2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 12}, 19, 8, 4},
    };
    for (const CompleteCase& c : cases) {
        SCOPED_TRACE(c.name);
        expect_decodes_canonically(c.lengths, c.symbol_count, c.index_bits);
        EXPECT_EQ(build(c.lengths, c.symbol_count, c.index_bits).nodes_used, c.nodes);
    }
}

TEST(DecodeTable, LongCodesHangFromClearedEntriesAsTreesFromTheSymbolCount) {
    // Lengths 1..7 fill entries 0..253 with symbols; 254 and 255 are cleared and hold the roots
    // of the four 9-bit codes, nodes 17 and 18 in the order they are made.
    Built b = build({1, 2, 3, 4, 5, 6, 7, 9, 9, 9, 9}, 17, 8);
    EXPECT_EQ(b.lookup[253], 6);
    EXPECT_EQ(b.lookup[254], 17);
    EXPECT_EQ(b.lookup[255], 18);
    EXPECT_EQ(tree_left[17], 7);   // 1111 1110 0
    EXPECT_EQ(tree_right[17], 8);  // 1111 1110 1
    EXPECT_EQ(tree_left[18], 9);   // 1111 1111 0
    EXPECT_EQ(tree_right[18], 10);
}

TEST(DecodeTable, TablesLeftByAnEarlierBuildAreRebuiltWhole) {
    // Short codes that now cover entries an earlier code used as tree roots.
    build({1, 2, 3, 4, 5, 6, 7, 9, 9, 9, 9}, 17, 8);
    expect_decodes_canonically({2, 2, 2, 2}, 17, 8);
}

struct BadCase {
    const char* name;
    std::vector<std::uint8_t> lengths;
    int symbol_count;
    int index_bits;
};

TEST(DecodeTableDeathTest, LengthSetsThatAreNoCompleteCodeAreBadData) {
    std::vector<std::uint8_t> twenty(19, 0);
    twenty[0] = 1, twenty[1] = 2, twenty[2] = 17, twenty[3] = 17;  // would be complete with 17
    std::vector<std::uint8_t> over_full(510, 0);
    std::fill(over_full.begin(), over_full.begin() + 4, 1);  // sum 131072: a larger multiple
    std::vector<BadCase> cases = {
        {"a single length of 1", {1}, 19, 8},
        {"four lengths of 1 (twice the code space)", {1, 1, 1, 1}, 19, 8},
        {"four lengths of 1 in the symbol code", over_full, 510, 12},
        {"lengths leaving part of the space uncovered", {2, 2, 2}, 17, 8},
        {"an incomplete code of long lengths", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 17, 8},
        {"no code at all", {}, 510, 12},
        {"lengths above 16", twenty, 19, 8},
        {"a length of 20 alone", {20}, 17, 8},
        {"over-full by one code", {1, 2, 2, 3}, 17, 8},
    };
    for (const BadCase& c : cases) {
        std::vector<std::uint8_t> lengths(c.lengths);
        lengths.resize(static_cast<std::size_t>(c.symbol_count), 0);
        std::vector<std::uint16_t> lookup(std::size_t{1} << c.index_bits);
        EXPECT_EXIT(build_decode_table(static_cast<std::int16_t>(c.symbol_count), lengths.data(), c.index_bits,
                                       lookup.data(), static_cast<std::uint16_t>(lookup.size())),
                    ::testing::ExitedWithCode(2), "")
            << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Bit input over a real file

class BitInputTest : public ::testing::Test {
protected:
    // file: what the archive file holds from its start; compressed: the entry's size.
    void open_entry(const Bytes& file, std::uint32_t compressed) {
        if (archive_file > 0) sys_close(archive_file);
        std::string path = (dir_ / "archive").string();
        pack::write_file(path, file);
        archive_file = sys_open_read(path.c_str());
        ASSERT_GT(archive_file, 0);
        compressed_remaining = compressed;
    }
    void TearDown() override {
        if (archive_file > 0) sys_close(archive_file);
        archive_file = 0;
    }
    off_t file_position() const { return lseek(archive_file, 0, SEEK_CUR); }

    TempDir dir_;
};

Bytes pattern(std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1 + i / 251);
    return out;
}

TEST_F(BitInputTest, AnEmptyEntryReadsNothingAndGivesZeroBits) {
    open_entry(pattern(100), 0);
    input_buffer[0] = 0xAB;  // stale bytes are never taken
    start_bits();
    EXPECT_EQ(bit_buffer, 0);
    EXPECT_EQ(file_position(), 0);
    EXPECT_EQ(read_bits(16), 0);
    EXPECT_EQ(read_bits(16), 0);
    EXPECT_EQ(file_position(), 0);
    EXPECT_EQ(compressed_remaining, 0u);
}

TEST_F(BitInputTest, AOneByteEntryIsOneReadOfOneByteThenZeros) {
    open_entry({0xA5, 0x77, 0x66}, 1);
    start_bits();
    EXPECT_EQ(bit_buffer, 0xA500);
    EXPECT_EQ(file_position(), 1);
    EXPECT_EQ(compressed_remaining, 0u);
    EXPECT_EQ(input_available, 0);
    EXPECT_EQ(read_bits(3), 0b101);
    EXPECT_EQ(read_bits(13), 0b0010100000000);
    EXPECT_EQ(read_bits(16), 0);
    EXPECT_EQ(file_position(), 1);
}

TEST_F(BitInputTest, ChunksOf8192AndTheLastByteReadOnlyWhenNeeded) {
    Bytes file = pattern(8193 + 50);
    open_entry(file, 8193);
    start_bits();
    EXPECT_EQ(file_position(), 8192);
    EXPECT_EQ(input_available, 8190);
    EXPECT_EQ(input_position, 2);
    EXPECT_EQ(compressed_remaining, 8191u);
    // The stream is the data byte after byte; bytes taken = ceil((T + 16) / 8).
    for (std::size_t i = 0; i < 8190; ++i) ASSERT_EQ(read_bits(8), file[i]) << i;
    EXPECT_EQ(bits_in_byte, 0);
    EXPECT_EQ(file_position(), 8192);  // byte 8193 not yet needed
    EXPECT_EQ(read_bits(1), file[8190] >> 7);
    EXPECT_EQ(file_position(), 8193);  // one read of 1 byte, not past the entry
    EXPECT_EQ(input_available, 0);
    EXPECT_EQ(input_position, 1);
    EXPECT_EQ(compressed_remaining, 0u);
    EXPECT_EQ(read_bits(15), (file[8190] & 0x7F) << 8 | file[8191]);
    EXPECT_EQ(read_bits(8), file[8192]);
    EXPECT_EQ(read_bits(16), 0);
    EXPECT_EQ(file_position(), 8193);
}

TEST_F(BitInputTest, ZeroAndSixteenBitOperations) {
    open_entry({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, 6);
    start_bits();
    refill_bits(0);
    EXPECT_EQ(bit_buffer, 0x1234);
    EXPECT_EQ(read_bits(0), 0);
    EXPECT_EQ(bit_buffer, 0x1234);
    EXPECT_EQ(read_bits(4), 0x1);
    EXPECT_EQ(bit_buffer, 0x2345);
    EXPECT_EQ(bits_in_byte, 4);
    EXPECT_EQ(read_bits(16), 0x2345);  // the whole buffer, all of it replaced
    EXPECT_EQ(bit_buffer, 0x6789);
    refill_bits(16);
    EXPECT_EQ(bit_buffer, 0xABC0);
}

TEST_F(BitInputTest, ANewEntryNeverTakesBytesLeftFromTheLastOne) {
    Bytes file = {1, 2, 3, 4, 5, 6, 7, 8, 0xF0, 0x0F};
    open_entry(file, 8);
    start_bits();
    EXPECT_EQ(read_bits(8), 1);  // 6 bytes of this chunk remain in the buffer
    compressed_remaining = 2;    // the next entry's data: the two bytes after the first entry's
    lseek(archive_file, 8, SEEK_SET);
    start_bits();
    EXPECT_EQ(bit_buffer, 0xF00F);
    EXPECT_EQ(file_position(), 10);
}

TEST_F(BitInputTest, DataCutShortByTheFileEndRepeatsTheFirstByteOfTheLastRead) {
    // The entry claims 6 bytes; the file has 3. Each byte past the end comes from a read that
    // returns nothing, which leaves input_position at 0.
    open_entry({0xC1, 0x02, 0x03}, 6);
    start_bits();
    EXPECT_EQ(read_bits(8), 0xC1);
    EXPECT_EQ(read_bits(8), 0x02);
    EXPECT_EQ(read_bits(8), 0x03);
    EXPECT_EQ(read_bits(8), 0xC1);
    EXPECT_EQ(input_available, -1);
    EXPECT_EQ(read_bits(8), 0xC1);
    EXPECT_EQ(read_bits(8), 0xC1);
    EXPECT_EQ(compressed_remaining, 0u);
    EXPECT_EQ(read_bits(16), 0);
}

// ---------------------------------------------------------------------------------------------
// Code descriptions

TEST_F(BitInputTest, SmallLengthsOfSevenAndSixteenTakeFourAndThirteenBits) {
    // A distance code of lengths 1..15, 16, 16, then a marker: the marker must come next.
    std::vector<std::uint8_t> lengths = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 16};
    pack::BitWriter out;
    out.put(17, 5);
    std::size_t before = out.bit_count();
    for (std::uint8_t l : lengths) pack::write_small_length(out, l);
    EXPECT_EQ(out.bit_count() - before, 6u * 3 + 4 + 5 + 6 + 7 + 8 + 9 + 10 + 11 + 12 + 13 + 13);
    out.put(0xBEEF, 16);
    Bytes data = out.finish();
    open_entry(data, static_cast<std::uint32_t>(data.size()));
    start_bits();
    read_small_lengths(DISTANCE_CODE_COUNT, 5, NO_ZERO_RUN);
    EXPECT_TRUE(std::equal(lengths.begin(), lengths.end(), small_lengths));
    EXPECT_EQ(read_bits(16), 0xBEEF);
}

TEST_F(BitInputTest, TheBitLengthZeroRunFollowsTheThirdLengthEvenWhenItIsNotZero) {
    // Lengths 2, 2, 2 then a run of 2 zeros, then 3, 3 at positions 5 and 6.
    pack::BitWriter out;
    out.put(7, 5);
    for (int l : {2, 2, 2}) pack::write_small_length(out, l);
    out.put(2, 2);
    for (int l : {3, 3}) pack::write_small_length(out, l);
    out.put(0xA5A5, 16);
    Bytes data = out.finish();
    open_entry(data, static_cast<std::uint32_t>(data.size()));
    start_bits();
    read_small_lengths(BITLEN_CODE_COUNT, 5, 3);
    std::vector<std::uint8_t> expected = {2, 2, 2, 0, 0, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), small_lengths));
    EXPECT_EQ(read_bits(16), 0xA5A5);
}

}  // namespace
}  // namespace vez::test
