// CRC-32 (reflected 0xEDB88320, initial and final complement): the archive's check value.
// The stub computes it with its own code (src/checksum); this is an independent second
// implementation, so that each can be tested against the other.
#pragma once

#include <cstdint>
#include <span>

namespace vez::pack {

// Continues a CRC: crc32(b, crc32(a)) == crc32(a + b); crc32({}) == 0.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

}  // namespace vez::pack
