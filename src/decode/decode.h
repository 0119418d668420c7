// Compressed entries: static-Huffman LZ77 blocks decoded into a circular window.
#pragma once

#include <stdint.h>

namespace vez {

constexpr uint16_t WINDOW_SIZE = 26624;  // 0x6800

// The decoder's circular window and the stored copy's chunk buffer; never both at once, and
// never cleared.
extern uint8_t window[WINDOW_SIZE];

// Decodes the current entry (archive_file at its data, compressed_remaining and
// entry_header.uncompressed_size set) through write_output, with a progress mark before each
// full window.
void decode_entry();

}  // namespace vez
