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

#if VEZ_WIDE_CRC
// Native builds only (VEZ_WIDE_CRC): crc_update feeds sixteen bytes a table step, and on x86-64
// processors with carry-less multiplication (found by build_crc_table) folds runs of 64 bytes
// or more. For tests and benchmarks: crc_use_portable(true) keeps crc_update on the table step
// even where folding is present (false: back to the processor's best), and crc_folding_present
// tells whether build_crc_table found the folding instructions.
void crc_use_portable(bool portable);
bool crc_folding_present();
#endif

}  // namespace vez
