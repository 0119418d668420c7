// CRC-32 (reflected 0xEDB88320, initial and final complement): the archive's check value.
#pragma once

#include <cstdint>
#include <span>

namespace vez::pack {

// Continues a CRC: crc32(b, crc32(a)) == crc32(a + b); crc32({}) == 0.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

}  // namespace vez::pack
