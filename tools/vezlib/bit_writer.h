// The bit order of compressed data, written: most significant bit first, packed into bytes
// from their top bit down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common.h"

namespace vez::pack {

class BitWriter {
public:
    // The low count bits of bits (count 0 to 32), the highest of them first.
    void put(std::uint32_t bits, int count);
    // The first bits bits of bytes (packed as finish() leaves them), after those written.
    void append(std::span<const std::uint8_t> bytes, std::size_t bits);
    std::size_t bit_count() const { return bytes_.size() * 8 + static_cast<std::size_t>(pending_bits_); }
    // The bytes written, the last one padded with zero bits; the writer is empty afterwards.
    Bytes finish();

private:
    Bytes bytes_;
    std::uint32_t pending_ = 0;  // the low pending_bits_ bits are not yet a whole byte
    int pending_bits_ = 0;
};

}  // namespace vez::pack
