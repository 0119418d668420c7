#include "bit_writer.h"

#include <stdexcept>
#include <string>

namespace vez::pack {

void BitWriter::put(std::uint32_t bits, int count) {
    if (count < 0 || count > 32) throw std::invalid_argument("BitWriter::put: count " + std::to_string(count));
    if (count == 0) return;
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

Bytes BitWriter::finish() {
    if (pending_bits_ > 0) bytes_.push_back(static_cast<std::uint8_t>(pending_ << (8 - pending_bits_)));
    Bytes out = std::move(bytes_);
    bytes_.clear();
    pending_ = 0;
    pending_bits_ = 0;
    return out;
}

}  // namespace vez::pack
