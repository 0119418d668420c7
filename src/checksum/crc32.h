// CRC-32 (ITU-T V.42, IEEE 802.3: reflected polynomial 0xEDB88320) over headers and file data.
// Callers start a run of bytes with crc_start, feed them with crc_update and compare the stored
// value with crc_matches. The register is written here only.
//
// The packer's tools keep an independent second implementation (tools/vezlib/crc32.h), so
// that each can be tested against the other.
#pragma once

#include <stdint.h>

namespace vez {

constexpr uint32_t CRC_INITIAL = 0xFFFFFFFFu;
constexpr uint32_t CRC_POLYNOMIAL = 0xEDB88320u;

extern uint32_t crc_register;  // the running CRC of the bytes fed since crc_start

void build_crc_table();
void crc_start();
void crc_update(const uint8_t* bytes, uint16_t count);
// True when the stored CRC is the complement of the register.
bool crc_matches(uint32_t stored);

}  // namespace vez
