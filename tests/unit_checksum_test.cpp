// CRC-32 of the stub (checksum/crc32) and of the writer library (vezlib crc32): the same
// check values, and the same result however a run is cut into calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "checksum/crc32.h"
#include "crc32.h"

namespace vez::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The reference: one byte at a time, straight from the polynomial.
std::uint32_t bitwise_crc(const Bytes& bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

// The stub's protocol: reset, feed in pieces of the given sizes, complement.
std::uint32_t stub_crc(const Bytes& bytes, std::size_t piece = SIZE_MAX) {
    build_crc_table();
    crc_register = CRC_INITIAL;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        std::size_t n = std::min(piece, bytes.size() - at);
        crc_update(bytes.data() + at, static_cast<std::uint16_t>(n));
    }
    return ~crc_register;
}

Bytes pseudo_random(std::size_t size) {
    Bytes out(size);
    std::uint32_t x = 12345;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return out;
}

// The 42-byte basic header of a file header for "README.TXT"; its header CRC is stored as
// A2 35 C6 F8.
const Bytes SAMPLE_BASIC_HEADER = {0x1E, 0x07, 0x01, 0x00, 0x10, 0x01, 0x00, 0x36, 0xC2, 0xBA, 0xC8, 0x20, 0xF8, 0x19,
                                   0x00, 0x00, 0x40, 0x5A, 0x00, 0x00, 0x73, 0xBE, 0x4E, 0xB0, 0x00, 0x00, 0x20, 0x00,
                                   0x00, 0x00, 'R',  'E',  'A',  'D',  'M',  'E',  '.',  'T',  'X',  'T',  0x00, 0x00};
constexpr std::uint32_t SAMPLE_HEADER_CRC = 0xF8C635A2;

TEST(Crc32, CheckValuesOfBothImplementations) {
    struct Case {
        Bytes input;
        std::uint32_t crc;
    };
    const Case cases[] = {
        {bytes_of("123456789"), 0xCBF43926},
        {SAMPLE_BASIC_HEADER, SAMPLE_HEADER_CRC},
        {{}, 0},  // an empty run matches a stored CRC of 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stub_crc(c.input), c.crc) << c.input.size() << " bytes";
        EXPECT_EQ(pack::crc32(c.input), c.crc) << c.input.size() << " bytes";
    }
    ASSERT_EQ(SAMPLE_BASIC_HEADER.size(), 42u);
}

TEST(Crc32, StubTableIsThePolynomialTable) {
    build_crc_table();
    EXPECT_EQ(crc_table[0], 0u);
    EXPECT_EQ(crc_table[1], 0x77073096u);
    EXPECT_EQ(crc_table[128], CRC_POLYNOMIAL);
    EXPECT_EQ(crc_table[255], 0x2D02EF8Du);
}

TEST(Crc32, EveryShortCountMatchesTheBytewiseUpdate) {
    // Counts 0 to 3 take only the tail loop, 4 only the four-byte loop, 5 and up both.
    Bytes data = pseudo_random(9);
    for (std::size_t count = 0; count <= data.size(); ++count) {
        Bytes run(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(count));
        EXPECT_EQ(stub_crc(run), bitwise_crc(run)) << "count " << count;
        EXPECT_EQ(pack::crc32(run), bitwise_crc(run)) << "count " << count;
    }
}

TEST(Crc32, ZeroCountLeavesTheRegisterAlone) {
    build_crc_table();
    crc_register = 0x12345678u;
    std::uint8_t byte = 0xAB;
    crc_update(&byte, 0);
    EXPECT_EQ(crc_register, 0x12345678u);
}

TEST(Crc32, SplitFeedingEqualsOneRun) {
    Bytes data = pseudo_random(65535);
    std::uint32_t whole = bitwise_crc(data);
    EXPECT_EQ(stub_crc(data), whole);  // 65535 bytes in one call: the largest count
    EXPECT_EQ(pack::crc32(data), whole);
    for (std::size_t piece : {1u, 2u, 3u, 5u, 4096u, 26623u, 26624u})
        EXPECT_EQ(stub_crc(data, piece), whole) << "pieces of " << piece;

    // Two calls split at any point, both implementations.
    Bytes small = pseudo_random(13);
    for (std::size_t cut = 0; cut <= small.size(); ++cut) {
        Bytes head(small.begin(), small.begin() + static_cast<std::ptrdiff_t>(cut));
        Bytes tail(small.begin() + static_cast<std::ptrdiff_t>(cut), small.end());
        EXPECT_EQ(pack::crc32(tail, pack::crc32(head)), bitwise_crc(small)) << "cut at " << cut;
        build_crc_table();
        crc_register = CRC_INITIAL;
        crc_update(head.data(), static_cast<std::uint16_t>(head.size()));
        crc_update(tail.data(), static_cast<std::uint16_t>(tail.size()));
        EXPECT_EQ(~crc_register, bitwise_crc(small)) << "cut at " << cut;
    }
}

}  // namespace
}  // namespace vez::test
