/*
 * Packs bits into bytes most significant bit first, keeping fewer than eight leftover bits in
 * pending_ between calls. put adds one value, append copies a bit string as another writer's
 * finish left it, and finish pads, returns the bytes and empties the writer.
 */
#include "bit_writer.h"

#include <stdexcept>
#include <string>

namespace vez::pack {

void BitWriter::put(std::uint32_t bits, int count) {
    if (count < 0 || count > 32) throw std::invalid_argument("BitWriter::put: count " + std::to_string(count));
    if (count == 0) return;
    // The 64-bit mask and shift allow count 32. Example: pending 0b101 (3 bits), put(0b11111, 5)
    // gives all 0b10111111, so byte 0xBF goes out and n is 0.
    std::uint64_t value = bits & ((std::uint64_t{1} << count) - 1);
    std::uint64_t all = std::uint64_t{pending_} << count | value;
    int n = pending_bits_ + count;
    while (n >= 8) {
        n -= 8;
        bytes_.push_back(static_cast<std::uint8_t>(all >> n));
    }
    pending_ = static_cast<std::uint32_t>(all & ((std::uint64_t{1} << n) - 1));
    pending_bits_ = n;
}

void BitWriter::append(std::span<const std::uint8_t> bytes, std::size_t bits) {
    if (bits > bytes.size() * 8) throw std::invalid_argument("BitWriter::append: more bits than bytes");
    std::size_t whole = bits / 8;
    if (pending_bits_ == 0) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(whole));
    } else {
        // Each byte is split around the pending bits: its top goes out now, its bottom waits.
        const int shift = pending_bits_;
        std::uint32_t pending = pending_;
        bytes_.reserve(bytes_.size() + whole);
        for (std::size_t i = 0; i < whole; ++i) {
            // Each whole input byte adds eight bits and emits one byte, so pending_bits_ stays the
            // same.
            bytes_.push_back(static_cast<std::uint8_t>(pending << (8 - shift) | bytes[i] >> shift));
            pending = bytes[i] & ((1u << shift) - 1);
        }
        pending_ = pending;
    }
    // The leftover top bits of the last partial byte go through put.
    if (int rest = static_cast<int>(bits % 8); rest != 0)
        put(static_cast<std::uint32_t>(bytes[whole] >> (8 - rest)), rest);
}

Bytes BitWriter::finish() {
    if (pending_bits_ > 0) bytes_.push_back(static_cast<std::uint8_t>(pending_ << (8 - pending_bits_)));
    Bytes out = std::move(bytes_);
    bytes_.clear();
    pending_ = 0;
    pending_bits_ = 0;
    return out;
}

}  // namespace vez::pack
