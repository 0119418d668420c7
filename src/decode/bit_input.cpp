// Bit input: the entry's compressed bytes, read in chunks of at most 8192 that never reach
// past the entry's data, handed out most significant bit first; zero bits after the end.
#include <string.h>

#include "archive/reader.h"
#include "console/console.h"
#include "console/messages.h"
#include "decode/decode.h"
#include "decode/decoder.h"
#include "platform/platform.h"

namespace vez {

BitInput bit_input;

namespace {

// Never cleared: a read that brings nothing leaves its first byte as the last read left it.
uint8_t input_buffer[INPUT_BUFFER_SIZE];

uint8_t fetch_byte() {
    BitInput& b = bit_input;
    if (b.compressed_remaining == 0) return 0;
    if (b.input_available <= 0) {
        uint16_t chunk =
            b.compressed_remaining < INPUT_BUFFER_SIZE ? static_cast<uint16_t>(b.compressed_remaining) : INPUT_BUFFER_SIZE;
        b.input_position = 0;
        int32_t n = sys_read(archive_file, input_buffer, chunk);
        if (n < 0) fatal(MSG_CANT_READ);
        b.input_available = static_cast<int16_t>(n);
    }
    // A read that brought nothing (the file ends inside the entry) still yields the byte at
    // position 0; the CRC or the table builder then judges the entry.
    uint8_t byte = input_buffer[b.input_position];
    ++b.input_position;
    --b.input_available;
    --b.compressed_remaining;
    return byte;
}

}  // namespace

const uint8_t* input_bytes() { return input_buffer; }

void reset_decoder() {
    bit_input = BitInput{};
    memset(input_buffer, 0, sizeof input_buffer);
}

void start_bits(uint32_t compressed_size) {
    bit_input = BitInput{};
    bit_input.compressed_remaining = compressed_size;
    refill_bits(16);
}

// Shifts of 16 bits or more are spelled out as their result (everything shifted out): with a
// 16-bit int they would be undefined. Shifts below 16 are done on unsigned values.
void refill_bits(uint8_t n) {
    BitInput& b = bit_input;
    b.bit_buffer = n < 16 ? static_cast<uint16_t>(static_cast<unsigned>(b.bit_buffer) << n) : 0;
    while (n > b.bits_in_byte) {
        n = static_cast<uint8_t>(n - b.bits_in_byte);
        // The byte's bits not yet moved fill the freed positions from bit n upward; the ones
        // already moved land on themselves.
        if (n < 16) b.bit_buffer = static_cast<uint16_t>(b.bit_buffer | static_cast<unsigned>(b.byte_buffer) << n);
        b.byte_buffer = fetch_byte();
        b.bits_in_byte = 8;
    }
    b.bits_in_byte = static_cast<uint8_t>(b.bits_in_byte - n);
    b.bit_buffer = static_cast<uint16_t>(b.bit_buffer | b.byte_buffer >> b.bits_in_byte);
}

uint16_t read_bits(uint8_t n) {
    uint16_t value = n == 0 ? 0 : static_cast<uint16_t>(bit_input.bit_buffer >> (16 - n));
    refill_bits(n);
    return value;
}

}  // namespace vez
