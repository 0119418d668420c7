// CRC-32 (ITU-T V.42, IEEE 802.3: reflected polynomial 0xEDB88320) over headers and file data.
// Callers reset crc_register to CRC_INITIAL, feed bytes with crc_update, and compare the
// stored value with the complement of the register.
#pragma once

#include <stdint.h>

namespace vez {

constexpr uint32_t CRC_INITIAL = 0xFFFFFFFFu;
constexpr uint32_t CRC_POLYNOMIAL = 0xEDB88320u;

extern uint32_t crc_register;
extern uint32_t crc_table[256];

void build_crc_table();
void crc_update(const uint8_t* bytes, uint16_t count);

}  // namespace vez
