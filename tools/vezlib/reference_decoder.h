// A plain decoder of the compressed entry format, written for clarity rather than speed: the
// packer's "test" command and the tests check the compressor's output with it. It accepts only
// well-formed data and throws FormatError on anything else, including what the stub would
// tolerate (an incomplete code that happens to pass, a match reaching before the entry's
// first byte, a match running past the entry's end, data left over after the last symbol).
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace vez::pack {

class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t WINDOW_SIZE = 26624;  // matches reach at most this far back

// The size bytes that data decodes to.
std::vector<std::uint8_t> decode_entry(std::span<const std::uint8_t> data, std::uint32_t size);

}  // namespace vez::pack
