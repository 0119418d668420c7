// CRC-32 of the stub (checksum/crc32) and of the writer library (vezlib crc32): the same
// check values, every table entry reached, the same result however a run is cut into calls,
// and the stub's comparison with a stored CRC.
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

// The stub's protocol: start, feed in pieces of the given sizes, complement the register.
std::uint32_t stub_crc(const Bytes& bytes, std::size_t piece = SIZE_MAX) {
    build_crc_table();
    crc_start();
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
}

TEST(Crc32, EveryShortCountMatchesTheBitwiseReference) {
    // Counts 0 to 3 take only the stub's tail loop, 4 to 15 its four-byte loop too, and from 16
    // on its wide step comes first where the build has one: up to 23, each with every tail.
    Bytes data = pseudo_random(23);
    for (std::size_t count = 0; count <= data.size(); ++count) {
        Bytes run(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(count));
        EXPECT_EQ(stub_crc(run), bitwise_crc(run)) << "count " << count;
        EXPECT_EQ(pack::crc32(run), bitwise_crc(run)) << "count " << count;
    }
}

TEST(Crc32, ZeroCountLeavesTheRegisterAlone) {
    build_crc_table();
    crc_start();
    Bytes data = bytes_of("abc");
    crc_update(data.data(), static_cast<std::uint16_t>(data.size()));
    const std::uint32_t before = crc_register;
    std::uint8_t byte = 0xAB;
    crc_update(&byte, 0);
    EXPECT_EQ(crc_register, before);
    EXPECT_EQ(~crc_register, bitwise_crc(data));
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
        crc_start();
        crc_update(head.data(), static_cast<std::uint16_t>(head.size()));
        crc_update(tail.data(), static_cast<std::uint16_t>(tail.size()));
        EXPECT_EQ(~crc_register, bitwise_crc(small)) << "cut at " << cut;
    }
}

TEST(Crc32, StoredValueMatchesOnlyTheCrcOfTheBytesFedSinceTheStart) {
    build_crc_table();
    Bytes check = bytes_of("123456789");
    struct Case {
        const char* name;
        Bytes fed;
        std::uint32_t stored;
        bool matches;
    };
    const Case cases[] = {
        {"the CRC of the bytes", check, 0xCBF43926, true},
        {"one bit off", check, 0xCBF43927, false},
        {"the register itself, not its complement", check, ~0xCBF43926u, false},
        {"nothing fed, stored 0", {}, 0, true},
        {"nothing fed, stored the initial register", {}, CRC_INITIAL, false},
    };
    for (const Case& c : cases) {
        // Bytes fed before the start count for nothing.
        crc_update(SAMPLE_BASIC_HEADER.data(), static_cast<std::uint16_t>(SAMPLE_BASIC_HEADER.size()));
        crc_start();
        crc_update(c.fed.data(), static_cast<std::uint16_t>(c.fed.size()));
        EXPECT_EQ(crc_matches(c.stored), c.matches) << c.name;
    }
}

}  // namespace
}  // namespace vez::test

// The choice between the native build's two ways of feeding the register: declared weak here,
// because only native (wide) builds of checksum/crc32.cpp define them; in a small build they
// stay null and the one path there is is checked.
namespace vez {
[[gnu::weak]] void crc_use_portable(bool portable);
[[gnu::weak]] bool crc_folding_present();
}  // namespace vez

namespace vez::test {
namespace {

// Each way crc_update can take on this build and machine: the table step alone and, where the
// processor has carry-less multiplication, folding. The first path given is the table step.
struct CrcPath {
    const char* name;
    bool portable;
};
std::vector<CrcPath> crc_paths() {
    build_crc_table();
    if (crc_use_portable == nullptr) return {{"the small build's loop", true}};
    std::vector<CrcPath> paths = {{"table step", true}};
    if (crc_folding_present()) paths.push_back({"folding", false});
    return paths;
}
void select_path(const CrcPath& path) {
    if (crc_use_portable != nullptr) crc_use_portable(path.portable);
}
// Leaves the build's own choice in place for the tests that follow.
struct DefaultPathAfterwards {
    ~DefaultPathAfterwards() {
        if (crc_use_portable != nullptr) crc_use_portable(false);
    }
};

// The register after the bytes at data, fed in pieces of the given sizes in turn (the last
// size repeats), from the start.
std::uint32_t crc_in_pieces(const std::uint8_t* data, std::size_t size, const std::vector<std::size_t>& pieces) {
    crc_start();
    std::size_t at = 0;
    for (std::size_t i = 0; at < size; ++i) {
        std::size_t n = std::min(pieces[std::min(i, pieces.size() - 1)], size - at);
        crc_update(data + at, static_cast<std::uint16_t>(n));
        at += n;
    }
    return ~crc_register;
}

TEST(Crc32, EveryPathEqualsTheBitwiseReferenceForEveryLengthAndAlignment) {
    DefaultPathAfterwards restore;
#if defined(__x86_64__)
    // A native build on a processor with PCLMULQDQ must find it, or half of this test is idle.
    if (crc_use_portable != nullptr && __builtin_cpu_supports("pclmul")) {
        build_crc_table();
        EXPECT_TRUE(crc_folding_present());
    }
#endif
    constexpr std::size_t MAX_LENGTH = 1024;
    const Bytes data = pseudo_random(MAX_LENGTH);
    std::vector<std::uint32_t> expected(MAX_LENGTH + 1);
    for (std::size_t n = 0; n <= MAX_LENGTH; ++n)
        expected[n] = bitwise_crc(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)));

    // The same bytes placed at each offset 0..15 from a 64-byte boundary.
    Bytes buffer(MAX_LENGTH + 16 + 64);
    const std::size_t to_boundary = (64 - reinterpret_cast<std::uintptr_t>(buffer.data()) % 64) % 64;
    for (const CrcPath& path : crc_paths()) {
        select_path(path);
        for (std::size_t align = 0; align < 16; ++align) {
            std::uint8_t* start = buffer.data() + to_boundary + align;
            std::copy(data.begin(), data.end(), start);
            for (std::size_t n = 0; n <= MAX_LENGTH; ++n) {
                // One call; two calls cut unevenly (the second begins with a register that is
                // neither the start nor zero); calls of 7, 64, 13 and then 100 bytes.
                ASSERT_EQ(crc_in_pieces(start, n, {n}), expected[n])
                    << path.name << ", " << n << " bytes at offset " << align;
                ASSERT_EQ(crc_in_pieces(start, n, {n * 5 / 7 + 1, n}), expected[n])
                    << path.name << ", " << n << " bytes at offset " << align << " in two calls";
                ASSERT_EQ(crc_in_pieces(start, n, {7, 64, 13, 100}), expected[n])
                    << path.name << ", " << n << " bytes at offset " << align << " in uneven calls";
            }
        }
    }
}

TEST(Crc32, EveryPathEqualsTheBitwiseReferenceOnAMegabyteInLargeAndUnevenCalls) {
    DefaultPathAfterwards restore;
    const Bytes data = pseudo_random(1 << 20);
    const std::uint32_t whole = bitwise_crc(data);
    // Uneven piece sizes from 1 to 26624 bytes (the stub's largest chunk), reproducibly.
    std::vector<std::size_t> uneven;
    std::uint32_t x = 99;
    for (std::size_t total = 0; total < data.size();) {
        x = x * 1664525u + 1013904223u;
        const std::size_t n = x % 7 == 0 ? 26624 : 1 + (x >> 8) % (x % 3 == 0 ? 100 : 26624);
        uneven.push_back(n);
        total += n;
    }
    for (const CrcPath& path : crc_paths()) {
        select_path(path);
        for (std::size_t offset : {0u, 1u, 7u, 13u}) {
            Bytes shifted(offset);
            shifted.insert(shifted.end(), data.begin(), data.end());
            const std::uint8_t* start = shifted.data() + offset;
            EXPECT_EQ(crc_in_pieces(start, data.size(), {65535}), whole) << path.name << ", calls of 65535 bytes";
            EXPECT_EQ(crc_in_pieces(start, data.size(), {26624}), whole) << path.name << ", calls of 26624 bytes";
            EXPECT_EQ(crc_in_pieces(start, data.size(), uneven), whole) << path.name << ", uneven calls";
        }
    }
}

TEST(Crc32, EveryPathReachesEveryTableEntryInEveryPositionOfAStep) {
    // A run of byte b from the start: the first table step looks up b ^ 0xFF in its first four
    // positions and b in the other twelve, and the folded lane's bytes vary with b; over all
    // 256 values every entry of every slice table is used.
    DefaultPathAfterwards restore;
    for (const CrcPath& path : crc_paths()) {
        select_path(path);
        for (int b = 0; b < 256; ++b) {
            for (std::size_t length : {16u, 17u, 31u, 32u, 63u, 64u, 79u, 128u, 200u}) {
                Bytes run(length, static_cast<std::uint8_t>(b));
                EXPECT_EQ(crc_in_pieces(run.data(), run.size(), {run.size()}), bitwise_crc(run))
                    << path.name << ", " << length << " bytes of " << b;
            }
        }
    }
}

}  // namespace
}  // namespace vez::test
