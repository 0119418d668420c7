#include "checksum/crc32.h"

#if VEZ_WIDE_CRC
#include <string.h>
#endif

namespace vez {

uint32_t crc_register;
static uint32_t crc_table[256];

#if VEZ_WIDE_CRC
// Native builds take eight bytes a step: crc_slices[k][i] is the CRC of byte i followed by
// k + 1 zero bytes, so the eight table lookups of one step are independent. The small build
// keeps the one table and the plain loop.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wide CRC loads bytes little-endian");
static uint32_t crc_slices[7][256];
#endif

void build_crc_table() {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ CRC_POLYNOMIAL : c >> 1;
        crc_table[i] = c;
    }
#if VEZ_WIDE_CRC
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = crc_table[i];
        for (int k = 0; k < 7; ++k) {
            c = crc_table[c & 0xFF] ^ (c >> 8);
            crc_slices[k][i] = c;
        }
    }
#endif
}

void crc_start() { crc_register = CRC_INITIAL; }

bool crc_matches(uint32_t stored) { return (crc_register ^ 0xFFFFFFFFu) == stored; }

void crc_update(const uint8_t* bytes, uint16_t count) {
    // The register lives in a local for the loop and is written back once.
    uint32_t crc = crc_register;
#if VEZ_WIDE_CRC
    for (; count >= 8; count = static_cast<uint16_t>(count - 8), bytes += 8) {
        uint32_t low;
        uint32_t high;
        memcpy(&low, bytes, 4);
        memcpy(&high, bytes + 4, 4);
        low ^= crc;
        crc = crc_slices[6][low & 0xFF] ^ crc_slices[5][(low >> 8) & 0xFF] ^ crc_slices[4][(low >> 16) & 0xFF] ^
              crc_slices[3][low >> 24] ^ crc_slices[2][high & 0xFF] ^ crc_slices[1][(high >> 8) & 0xFF] ^
              crc_slices[0][(high >> 16) & 0xFF] ^ crc_table[high >> 24];
    }
#endif
    for (uint16_t quads = count / 4; quads != 0; --quads, bytes += 4) {
        crc = crc_table[(crc ^ bytes[0]) & 0xFF] ^ (crc >> 8);
        crc = crc_table[(crc ^ bytes[1]) & 0xFF] ^ (crc >> 8);
        crc = crc_table[(crc ^ bytes[2]) & 0xFF] ^ (crc >> 8);
        crc = crc_table[(crc ^ bytes[3]) & 0xFF] ^ (crc >> 8);
    }
    for (uint16_t rest = count % 4; rest != 0; --rest, ++bytes) crc = crc_table[(crc ^ *bytes) & 0xFF] ^ (crc >> 8);
    crc_register = crc;
}

}  // namespace vez
