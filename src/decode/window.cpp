// The window decoder: literals and matches expanded into a circular window of WINDOW_SIZE
// bytes; each full window goes to write_output after its progress mark, the last partial
// one at the end without a mark.
#include "console/console.h"
#include "console/messages.h"
#include "decode/decode.h"
#include "decode/decoder.h"
#include "platform/platform.h"

namespace vez {

uint8_t window[WINDOW_SIZE];

namespace {

// The last position at which a match of up to 256 bytes cannot reach the window's end.
constexpr uint16_t BLOCK_MOVE_LIMIT = WINDOW_SIZE - 257;

uint16_t window_position;

void advance_position() {
    if (++window_position == WINDOW_SIZE) {
        window_position = 0;
        print(MSG_PROGRESS);
        write_output(window, WINDOW_SIZE);
    }
}

void copy_match(uint16_t length, uint16_t distance) {
    // A distance beyond the window names no byte that the entry has produced.
    if (distance >= WINDOW_SIZE) fatal(MSG_BAD_FILE_DATA);
    int32_t from = static_cast<int32_t>(window_position) - distance - 1;
    uint16_t source = static_cast<uint16_t>(from < 0 ? from + WINDOW_SIZE : from);
    if (source < window_position && window_position < BLOCK_MOVE_LIMIT) {
        // Neither end wraps. A forward copy, each byte read after the one before it is stored,
        // so an overlapping match repeats its last distance + 1 bytes.
        uint8_t* out = window + window_position;
        const uint8_t* in = window + source;
        for (uint16_t i = 0; i < length; ++i) out[i] = in[i];
        window_position = static_cast<uint16_t>(window_position + length);
        return;
    }
    for (; length != 0; --length) {
        window[window_position] = window[source];
        advance_position();
        if (++source == WINDOW_SIZE) source = 0;
    }
}

}  // namespace

void decode_entry(uint32_t compressed_size, uint32_t uncompressed_size) {
    start_decoding(compressed_size);
    // Every size up to 2^32 - 1 decodes in full. The last match may run past the size; the
    // count then stops at the size, so that it cannot wrap past 2^32.
    const uint32_t size = uncompressed_size;
    uint32_t produced = 0;
    window_position = 0;
    while (produced < size) {
        // Native builds: the fast loop takes whatever stretch it can, this loop the rest (block
        // headers, the ends of the input buffer, the window and the entry).
        if constexpr (FAST_PATHS) {
            decode_fast(window_position, produced, size);
            if (produced >= size) break;
        }
        uint16_t c = decode_symbol();
        if (c < FIRST_MATCH_SYMBOL) {
            window[window_position] = static_cast<uint8_t>(c);
            ++produced;
            advance_position();
            continue;
        }
        uint16_t length = static_cast<uint16_t>(c - MATCH_LENGTH_BIAS);
        produced = length > size - produced ? size : produced + length;
        copy_match(length, decode_distance());
    }
    if (window_position != 0) write_output(window, window_position);
}

}  // namespace vez
