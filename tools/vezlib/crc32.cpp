/*
 * Computes CRC-32 from compile-time tables: each four bytes take four lookups together, and any
 * last 0 to 3 bytes take one lookup each.
 */
#include "crc32.h"

#include <array>

namespace vez::pack {

namespace {

// Slice-by-4 tables: table[k][i] is the CRC of byte i followed by k zero bytes.
constexpr std::array<std::array<std::uint32_t, 256>, 4> make_tables() {
    std::array<std::array<std::uint32_t, 256>, 4> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i)
        for (int k = 1; k < 4; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr auto TABLES = make_tables();

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    // Undoing the final complement lets a returned CRC resume where it stopped.
    std::uint32_t c = ~crc;
    std::size_t i = 0;
    for (; i + 4 <= bytes.size(); i += 4) {
        // Little-endian load, so the first byte sits in the low bits as the reflected CRC needs.
        c ^= static_cast<std::uint32_t>(bytes[i]) | static_cast<std::uint32_t>(bytes[i + 1]) << 8 |
             static_cast<std::uint32_t>(bytes[i + 2]) << 16 | static_cast<std::uint32_t>(bytes[i + 3]) << 24;
        // The first byte is followed by three more, so it takes TABLES[3].
        c = TABLES[3][c & 0xFF] ^ TABLES[2][(c >> 8) & 0xFF] ^ TABLES[1][(c >> 16) & 0xFF] ^ TABLES[0][c >> 24];
    }
    for (; i < bytes.size(); ++i) c = TABLES[0][(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

}  // namespace vez::pack
