// The decoder's pieces in-process: the decode-table builder over length sets (which symbol
// each 16-bit value decodes to), the bit input over a real file as archive_file (the bits it
// hands out, and where it leaves the file), and block headers read through the symbol and
// distance decoders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "archive/reader.h"
#include "decode/decode.h"
#include "decode/decoder.h"
#include "encoder.h"
#include "read_position.h"
#include "sfx_run.h"

namespace vez::test {
namespace {

using pack::Bytes;

// Inside a death test's statement: the stub's console output goes where the death test looks
// for the message (standard error).
void console_to_stderr() { dup2(STDERR_FILENO, STDOUT_FILENO); }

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

std::string bit_string(std::uint16_t bits) {
    std::string out;
    for (int b = 15; b >= 0; --b) out += (bits >> b & 1) ? '1' : '0';
    return out;
}

constexpr std::uint16_t CANARY = 0xC0DE;

// A table built from the given lengths (zero for the symbols after them).
struct Table {
    std::vector<std::uint16_t> lookup;
    int index_bits;
    int symbol_count;

    int decode(std::uint16_t value) const {
        return decode_code(lookup.data(), index_bits, static_cast<std::int16_t>(symbol_count), value);
    }
};

Table build(const std::vector<std::uint8_t>& given, int symbol_count, int index_bits) {
    std::vector<std::uint8_t> lengths(given);
    lengths.resize(static_cast<std::size_t>(symbol_count), 0);
    std::size_t entries = std::size_t{1} << index_bits;
    std::vector<std::uint16_t> lookup(entries + 8, CANARY);  // 8 canaries past the table
    build_decode_table(static_cast<std::int16_t>(symbol_count), lengths.data(), index_bits, lookup.data(),
                       static_cast<std::uint16_t>(entries));
    for (std::size_t i = entries; i < lookup.size(); ++i) EXPECT_EQ(lookup[i], CANARY) << "past the table";
    lookup.resize(entries);
    return Table{lookup, index_bits, symbol_count};
}

// Every 16-bit value decodes to the symbol whose canonical code is its prefix.
void expect_decodes_canonically(const std::vector<std::uint8_t>& given, int symbol_count, int index_bits) {
    Table table = build(given, symbol_count, index_bits);
    std::vector<std::uint8_t> lengths(given);
    lengths.resize(static_cast<std::size_t>(symbol_count), 0);
    std::vector<std::string> codes = canonical_bit_strings(lengths);
    for (std::uint32_t v = 0; v < 65536; ++v) {
        std::string bits = bit_string(static_cast<std::uint16_t>(v));
        int expected = -1;
        for (std::size_t s = 0; s < codes.size(); ++s)
            if (!codes[s].empty() && bits.compare(0, codes[s].size(), codes[s]) == 0) expected = static_cast<int>(s);
        ASSERT_EQ(table.decode(static_cast<std::uint16_t>(v)), expected) << bits;
    }
}

TEST(DecodeTable, CanonicalCodesInLengthThenSymbolOrder) {
    // The reference the other tests rely on: lengths 2, 1, 3, 3 give symbol 1 the code 0,
    // symbol 0 10, symbol 2 110 and symbol 3 111.
    EXPECT_EQ(canonical_bit_strings({2, 1, 3, 3}), (std::vector<std::string>{"10", "0", "110", "111"}));
}

TEST(DecodeTable, HandWrittenCodesDecodeTheFirstAndLastValueOfEachCode) {
    // 255 literals of 8 bits, then codes of 9 to 16 bits under the last 8-bit prefix: those
    // above 12 bits lie beyond the symbol table's index.
    std::vector<std::uint8_t> deep_symbol_code(510, 0);
    std::fill(deep_symbol_code.begin(), deep_symbol_code.begin() + 255, 8);
    for (int i = 0; i < 8; ++i) deep_symbol_code[static_cast<std::size_t>(300 + i)] = static_cast<std::uint8_t>(9 + i);
    deep_symbol_code[509] = 16;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> lengths;
        int symbol_count;
        int index_bits;
        std::vector<std::pair<std::uint16_t, int>> decodes;  // 16-bit value, symbol
    };
    const Case cases[] = {
        {"two codes of one bit", {1, 1}, 19, 8, {{0x0000, 0}, {0x7FFF, 0}, {0x8000, 1}, {0xFFFF, 1}}},
        {"lengths 2, 1, 3, 3",
         {2, 1, 3, 3},
         17,
         8,
         {{0x0000, 1}, {0x7FFF, 1}, {0x8000, 0}, {0xBFFF, 0}, {0xC000, 2}, {0xDFFF, 2}, {0xE000, 3}, {0xFFFF, 3}}},
        {"four 9-bit codes under the last two table entries",
         {1, 2, 3, 4, 5, 6, 7, 9, 9, 9, 9},
         17,
         8,
         {{0xFC00, 6},
          {0xFDFF, 6},
          {0xFE00, 7},  // 1111 1110 0
          {0xFE7F, 7},
          {0xFE80, 8},  // 1111 1110 1
          {0xFF00, 9},  // 1111 1111 0
          {0xFF7F, 9},
          {0xFF80, 10},
          {0xFFFF, 10}}},
        {"symbol code with codes of 13 to 16 bits",
         deep_symbol_code,
         510,
         12,
         {{0x0000, 0},
          {0xFEFF, 254},
          {0xFF00, 300},
          {0xFFDF, 302},
          {0xFFE0, 303},
          {0xFFF0, 304},
          {0xFFF7, 304},
          {0xFFF8, 305},
          {0xFFFB, 305},
          {0xFFFC, 306},
          {0xFFFD, 306},
          {0xFFFE, 307},
          {0xFFFF, 509}}},
    };
    for (const Case& c : cases) {
        Table table = build(c.lengths, c.symbol_count, c.index_bits);
        for (auto [value, symbol] : c.decodes) EXPECT_EQ(table.decode(value), symbol) << c.name << ", " << value;
    }
}

// A set of code lengths and the table it is built into.
struct LengthsCase {
    const char* name;
    std::vector<std::uint8_t> lengths;
    int symbol_count;
    int index_bits;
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
    const LengthsCase cases[] = {
        {"codes of 1 to 16 bits, 17 symbols", deep_small, 17, 8},
        {"short codes filling the table exactly", sixteen_of_four, 19, 8},
        {"9-bit codes under two table entries", two_roots, 17, 8},
        {"symbol code with 13 to 16 bit codes", symbol_code, 510, 12},
        {"symbol code of 256 eight-bit codes", all_eight, 510, 12},
        {"bit-length code with 12 bits, 19 symbols", {2, 2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 12}, 19, 8},
    };
    for (const LengthsCase& c : cases) {
        SCOPED_TRACE(c.name);
        expect_decodes_canonically(c.lengths, c.symbol_count, c.index_bits);
    }
}

TEST(DecodeTable, TablesLeftByAnEarlierBuildAreRebuiltWhole) {
    // Short codes that now cover entries an earlier code used as tree roots.
    build({1, 2, 3, 4, 5, 6, 7, 9, 9, 9, 9}, 17, 8);
    expect_decodes_canonically({2, 2, 2, 2}, 17, 8);
}

TEST(DecodeTableDeathTest, LengthSetsThatAreNoCompleteCodeAreBadData) {
    std::vector<std::uint8_t> twenty(19, 0);
    twenty[0] = 1, twenty[1] = 2, twenty[2] = 17, twenty[3] = 17;  // would be complete with 17
    std::vector<std::uint8_t> over_full(510, 0);
    std::fill(over_full.begin(), over_full.begin() + 4, 1);  // sum 131072: a larger multiple
    const LengthsCase cases[] = {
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
    for (const LengthsCase& c : cases) {
        std::vector<std::uint8_t> lengths(c.lengths);
        lengths.resize(static_cast<std::size_t>(c.symbol_count), 0);
        std::vector<std::uint16_t> lookup(std::size_t{1} << c.index_bits);
        EXPECT_EXIT(
            {
                console_to_stderr();
                build_decode_table(static_cast<std::int16_t>(c.symbol_count), lengths.data(), c.index_bits,
                                   lookup.data(), static_cast<std::uint16_t>(lookup.size()));
            },
            ::testing::ExitedWithCode(2), "Bad file data")
            << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Bit input over a real file

class BitInputTest : public ::testing::Test {
protected:
    // Writes file and opens it as the archive file, at its first byte.
    void open_file(const Bytes& file) {
        close_file();
        std::string path = (dir_ / "archive").string();
        contents_ = file;
        pack::write_file(path, file);
        ASSERT_TRUE(open_archive(path.c_str()));
    }
    void close_file() {
        if (archive_file != 0) close_archive();
    }
    void TearDown() override {
        close_file();
        reset_decoder();
    }
    // Where the bit input has left the file: the offset its next read begins at.
    std::int64_t file_position() const { return read_position(archive_file, contents_); }

    TempDir dir_;
    Bytes contents_;
};

Bytes pattern(std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1 + i / 251);
    return out;
}

// The n bits (0 to 16) of data from bit position at on, most significant first; zero bits
// after the end.
std::uint16_t bits_at(const Bytes& data, std::uint64_t at, int n) {
    std::uint16_t value = 0;
    for (int i = 0; i < n; ++i, ++at) {
        std::uint64_t byte = at / 8;
        int bit = byte < data.size() ? data[byte] >> (7 - at % 8) & 1 : 0;
        value = static_cast<std::uint16_t>(value << 1 | bit);
    }
    return value;
}

TEST_F(BitInputTest, AnEmptyEntryReadsNothingAndGivesZeroBits) {
    // An earlier entry leaves bytes in the input buffer; the empty one must not take them.
    open_file(pattern(100));
    start_bits(60);
    EXPECT_EQ(read_bits(16), 0x0108);
    start_bits(0);
    EXPECT_EQ(file_position(), 60);
    EXPECT_EQ(read_bits(16), 0);
    EXPECT_EQ(read_bits(16), 0);
    EXPECT_EQ(file_position(), 60);
}

TEST_F(BitInputTest, AOneByteEntryIsOneReadOfOneByteThenZeros) {
    open_file({0xA5, 0x77, 0x66});
    start_bits(1);
    EXPECT_EQ(file_position(), 1);
    EXPECT_EQ(read_bits(3), 0b101);
    EXPECT_EQ(read_bits(13), 0b0010100000000);
    EXPECT_EQ(read_bits(16), 0);
    EXPECT_EQ(file_position(), 1);
}

TEST_F(BitInputTest, ChunksOf8192AndTheLastByteReadOnlyWhenNeeded) {
    Bytes file = pattern(8193 + 50);
    open_file(file);
    start_bits(8193);
    EXPECT_EQ(file_position(), 8192);
    // The stream is the data byte after byte; 16 bits are always looked ahead.
    for (std::size_t i = 0; i < 8190; ++i) ASSERT_EQ(read_bits(8), file[i]) << i;
    EXPECT_EQ(file_position(), 8192);  // byte 8193 not yet needed
    EXPECT_EQ(read_bits(1), file[8190] >> 7);
    EXPECT_EQ(file_position(), 8193);  // one read of 1 byte, not past the entry
    EXPECT_EQ(read_bits(15), (file[8190] & 0x7F) << 8 | file[8191]);
    EXPECT_EQ(read_bits(8), file[8192]);
    EXPECT_EQ(read_bits(16), 0);
    EXPECT_EQ(file_position(), 8193);
}

TEST_F(BitInputTest, PiecesOfAnySizeGiveTheDataThenZerosAndReadOnlyWhatIsLookedAhead) {
    // After T bits are taken the input has looked 16 bits further: ceil((T + 16) / 8) bytes of
    // the entry, fetched in chunks of 8192 that never reach past its end.
    auto expected_position = [](std::uint64_t size, std::uint64_t taken_bits) {
        std::uint64_t bytes = std::min(size, (taken_bits + 16 + 7) / 8);
        return std::min(size, (bytes + 8191) / 8192 * 8192);
    };
    std::mt19937 rng(5);
    for (std::size_t size : {1u, 2u, 3u, 8191u, 8192u, 8193u, 16385u, 20000u}) {
        Bytes file = pattern(size + 40);
        Bytes entry(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
        open_file(file);
        start_bits(static_cast<std::uint32_t>(size));
        std::uint64_t at = 0;
        while (at < size * 8 + 40) {
            int n = static_cast<int>(rng() % 17);
            if (rng() % 4 == 0) {
                refill_bits(static_cast<std::uint8_t>(n));  // dropped unseen, as after a look-up
            } else {
                ASSERT_EQ(read_bits(static_cast<std::uint8_t>(n)), bits_at(entry, at, n))
                    << size << " bytes, " << n << " bits at bit " << at;
            }
            at += static_cast<std::uint64_t>(n);
            ASSERT_EQ(static_cast<std::uint64_t>(file_position()), expected_position(size, at))
                << size << " bytes, at bit " << at;
        }
    }
}

TEST_F(BitInputTest, ZeroAndSixteenBitOperations) {
    open_file({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC});
    start_bits(6);
    refill_bits(0);
    EXPECT_EQ(read_bits(0), 0);
    EXPECT_EQ(read_bits(4), 0x1);
    EXPECT_EQ(read_bits(16), 0x2345);  // the whole look-ahead, all of it replaced
    refill_bits(16);                   // 0x6789 dropped
    EXPECT_EQ(read_bits(16), 0xABC0);
    EXPECT_EQ(read_bits(16), 0);
}

TEST_F(BitInputTest, ANewEntryNeverTakesBytesLeftFromTheLastOne) {
    Bytes file = {1, 2, 3, 4, 5, 6, 7, 8, 0xF0, 0x0F};
    open_file(file);
    start_bits(8);
    EXPECT_EQ(read_bits(8), 1);  // 6 bytes of this chunk have not been taken
    sys_seek(archive_file, 8, SEEK_FROM_START);
    start_bits(2);  // the next entry's data: the two bytes after the first entry's
    EXPECT_EQ(file_position(), 10);
    EXPECT_EQ(read_bits(16), 0xF00F);
    EXPECT_EQ(read_bits(16), 0);
}

TEST_F(BitInputTest, DataCutShortByTheFileEndRepeatsTheFirstByteOfTheLastRead) {
    // The entry claims 6 bytes; the file has 3. Each byte past the file's end comes from a
    // read that brings nothing, and is the first byte of the buffer as the last read left it.
    open_file({0xC1, 0x02, 0x03});
    start_bits(6);
    EXPECT_EQ(read_bits(8), 0xC1);
    EXPECT_EQ(read_bits(8), 0x02);
    EXPECT_EQ(read_bits(8), 0x03);
    EXPECT_EQ(read_bits(8), 0xC1);
    EXPECT_EQ(read_bits(8), 0xC1);
    EXPECT_EQ(read_bits(8), 0xC1);
    EXPECT_EQ(read_bits(16), 0);  // the entry's 6 bytes are done
    EXPECT_EQ(file_position(), 3);
}

// ---------------------------------------------------------------------------------------------
// Block headers, read through the symbol and distance decoders

using BlockTest = BitInputTest;

void put_code(pack::BitWriter& out, const std::string& code) {
    for (char bit : code) out.put(bit == '1' ? 1 : 0, 1);
}

TEST_F(BlockTest, SmallLengthsOfSevenAndSixteenTakeFourAndThirteenBits) {
    // A block of 17 matches, one of each distance class, under a distance code of lengths
    // 1..15, 16, 16; the bit-length and symbol codes in their single-symbol form (the symbol
    // code's one symbol, 256, decodes from no bits). A marker must follow the last distance.
    const std::vector<std::uint8_t> lengths = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 16};
    const std::vector<std::string> codes = canonical_bit_strings(lengths);
    pack::BitWriter out;
    out.put(17, 16);  // block size
    out.put(0, 5);    // bit-length code: single symbol 0
    out.put(0, 5);
    out.put(0, 9);  // symbol code: single symbol 256
    out.put(FIRST_MATCH_SYMBOL, 9);
    out.put(17, 5);  // distance code: 17 lengths
    std::size_t before = out.bit_count();
    for (std::uint8_t l : lengths) pack::write_small_length(out, l);
    EXPECT_EQ(out.bit_count() - before, 6u * 3 + 4 + 5 + 6 + 7 + 8 + 9 + 10 + 11 + 12 + 13 + 13);
    std::vector<std::uint16_t> distances;
    for (int c = 0; c < DISTANCE_CODE_COUNT; ++c) {
        put_code(out, codes[static_cast<std::size_t>(c)]);
        std::uint16_t extra = c < 2 ? 0 : static_cast<std::uint16_t>(0x5555u & ((1u << (c - 1)) - 1));
        if (c >= 2) out.put(extra, c - 1);
        distances.push_back(c == 0 ? 0 : static_cast<std::uint16_t>((1u << (c - 1)) + extra));
    }
    out.put(0xBEEF, 16);
    Bytes data = out.finish();
    open_file(data);
    start_decoding(static_cast<std::uint32_t>(data.size()));
    for (std::uint16_t distance : distances) {
        ASSERT_EQ(decode_symbol(), FIRST_MATCH_SYMBOL);
        EXPECT_EQ(decode_distance(), distance);
    }
    EXPECT_EQ(read_bits(16), 0xBEEF);
}

TEST_F(BlockTest, BitLengthZeroRunFollowsTheThirdLengthAndSymbolLengthsTakeEveryForm) {
    // Bit-length code: lengths 2, 2, 2, then a run of 2 zeros (after the third length, though
    // it is not zero), then 3, 3 for symbols 5 and 6: codes 00, 01, 10, 110, 111.
    const std::vector<std::uint8_t> bitlen_lengths = {2, 2, 2, 0, 0, 3, 3};
    const std::vector<std::string> bitlen = canonical_bit_strings(bitlen_lengths);
    // Symbol lengths in every form: bit-length symbol 0 one zero, 1 a run of 3 + 4 bits
    // zeros, 2 a run of 20 + 9 bits, 5 and 6 the lengths 3 and 4.
    std::vector<std::uint8_t> symbol_lengths(40, 0);
    pack::BitWriter out;
    out.put(9, 16);  // block size: each of the 9 symbols with a code once
    out.put(7, 5);
    for (int l : {2, 2, 2}) pack::write_small_length(out, l);
    out.put(2, 2);
    for (int l : {3, 3}) pack::write_small_length(out, l);
    out.put(40, 9);
    auto length = [&](std::size_t symbol, int l) {
        symbol_lengths[symbol] = static_cast<std::uint8_t>(l);
        put_code(out, bitlen[static_cast<std::size_t>(l + 2)]);
    };
    length(0, 3);
    put_code(out, bitlen[0]);  // symbol 1: 0
    put_code(out, bitlen[1]);  // symbols 2..6: a run of 5 zeros
    out.put(5 - 3, 4);
    length(7, 3);
    length(8, 3);
    put_code(out, bitlen[2]);  // symbols 9..33: a run of 25 zeros
    out.put(25 - 20, 9);
    for (std::size_t s = 34; s <= 37; ++s) length(s, 3);
    length(38, 4);
    length(39, 4);
    out.put(0, 5);  // distance code: single symbol 0
    out.put(0, 5);
    const std::vector<std::string> codes = canonical_bit_strings(symbol_lengths);
    const std::vector<std::uint16_t> symbols = {39, 0, 7, 38, 8, 34, 35, 36, 37};
    for (std::uint16_t s : symbols) put_code(out, codes[s]);
    out.put(0xA5A5, 16);
    Bytes data = out.finish();
    open_file(data);
    start_decoding(static_cast<std::uint32_t>(data.size()));
    for (std::uint16_t s : symbols) EXPECT_EQ(decode_symbol(), s);
    EXPECT_EQ(read_bits(16), 0xA5A5);
}

}  // namespace
}  // namespace vez::test
