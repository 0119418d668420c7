#include "checksum/crc32.h"

namespace vez {

uint32_t crc_register;
uint32_t crc_table[256];

void build_crc_table() {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ CRC_POLYNOMIAL : c >> 1;
        crc_table[i] = c;
    }
}

void crc_update(const uint8_t* bytes, uint16_t count) {
    // The register lives in a local for the loop and is written back once.
    uint32_t crc = crc_register;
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
