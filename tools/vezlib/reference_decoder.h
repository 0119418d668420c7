// A plain decoder of the compressed entry format, written for clarity rather than speed: the
// packer's "test" command and the tests check the compressor's output with it. It is an
// independent second implementation of what the stub's decoder (src/decode) does, so that
// each can be tested against the other.
//
// Like the stub, it refuses any set of code lengths that does not cover the code space exactly
// once. Beyond the stub, it accepts only well-formed data and throws FormatError on anything
// the stub would tolerate: a match reaching before the entry's first byte, a match running
// past the entry's end, data that ends early, data left over after the last symbol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common.h"

namespace vez::pack {

// Told after each block how many bytes are decoded so far (for a progress display).
using DecodedCallback = std::function<void(std::size_t decoded)>;

// The size bytes that data decodes to.
std::vector<std::uint8_t> decode_entry(std::span<const std::uint8_t> data, std::uint32_t size,
                                       const DecodedCallback& decoded = {});

// The same, handed to sink as it is decoded, in pieces of about flush_at bytes: what is held
// is those and the window behind them, whatever the entry's size. The bytes handed on before
// a FormatError are not verified.
using DecodedBytes = std::function<void(std::span<const std::uint8_t>)>;
void decode_entry_in_pieces(std::span<const std::uint8_t> data, std::uint32_t size, const DecodedBytes& sink,
                            std::size_t flush_at = std::size_t{1} << 20, const DecodedCallback& decoded = {});

}  // namespace vez::pack
