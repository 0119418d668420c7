// Compressed entries: static-Huffman LZ77 blocks decoded into a circular window.
//
// The packer's tools decode with an independent second decoder (tools/vezlib/
// reference_decoder.h), stricter than this one, so that each can be tested against the other.
#pragma once

#include <stdint.h>

namespace vez {

constexpr uint16_t WINDOW_SIZE = 26624;  // 0x6800

// The decoder's circular window, never cleared. The extractor borrows it as the chunk buffer
// of the stored copy: the two never run at the same time.
extern uint8_t window[WINDOW_SIZE];

// Where decoded bytes go, in order: provided by the extractor, which checks and writes them.
void write_output(const uint8_t* bytes, uint16_t count);

// Decodes an entry of compressed_size bytes of data, archive_file standing at its first byte,
// to uncompressed_size bytes through write_output, with a progress mark before each full
// window. Ends the run on bad data; reads nothing past the entry's data.
void decode_entry(uint32_t compressed_size, uint32_t uncompressed_size);
// Clears the bit input and its buffer (a new in-process run).
void reset_decoder();

}  // namespace vez
