// Bit input: the entry's compressed bytes, read in chunks of at most 8192 that never reach
// past the entry's data, handed out most significant bit first; zero bits after the end.
#include "archive/reader.h"
#include "console/console.h"
#include "console/messages.h"
#include "decode/decoder.h"
#include "driver/driver.h"
#include "platform/platform.h"

namespace vez {

uint16_t bit_buffer;
uint8_t byte_buffer;
uint8_t bits_in_byte;  // low bits of byte_buffer not yet moved into bit_buffer
uint8_t input_buffer[INPUT_BUFFER_SIZE];
uint16_t input_position;
int16_t input_available;

namespace {

uint8_t fetch_byte() {
    if (compressed_remaining == 0) return 0;
    if (input_available <= 0) {
        uint16_t chunk =
            compressed_remaining < INPUT_BUFFER_SIZE ? static_cast<uint16_t>(compressed_remaining) : INPUT_BUFFER_SIZE;
        input_position = 0;
        int32_t n = sys_read(archive_file, input_buffer, chunk);
        if (n < 0) fatal(MSG_CANT_READ);
        input_available = static_cast<int16_t>(n);
    }
    // A read that brought nothing (the file ends inside the entry) still yields the byte at
    // position 0; the CRC or the table builder then judges the entry.
    uint8_t byte = input_buffer[input_position];
    ++input_position;
    --input_available;
    --compressed_remaining;
    return byte;
}

}  // namespace

void start_bits() {
    input_available = 0;
    bit_buffer = 0;
    byte_buffer = 0;
    bits_in_byte = 0;
    refill_bits(16);
}

// Shifts of 16 bits or more are spelled out as their result (everything shifted out): with a
// 16-bit int they would be undefined. Shifts below 16 are done on unsigned values.
void refill_bits(uint8_t n) {
    bit_buffer = n < 16 ? static_cast<uint16_t>(static_cast<unsigned>(bit_buffer) << n) : 0;
    while (n > bits_in_byte) {
        n = static_cast<uint8_t>(n - bits_in_byte);
        // The byte's bits not yet moved fill the freed positions from bit n upward; the ones
        // already moved land on themselves.
        if (n < 16) bit_buffer = static_cast<uint16_t>(bit_buffer | static_cast<unsigned>(byte_buffer) << n);
        byte_buffer = fetch_byte();
        bits_in_byte = 8;
    }
    bits_in_byte = static_cast<uint8_t>(bits_in_byte - n);
    bit_buffer = static_cast<uint16_t>(bit_buffer | byte_buffer >> bits_in_byte);
}

uint16_t read_bits(uint8_t n) {
    uint16_t value = n == 0 ? 0 : static_cast<uint16_t>(bit_buffer >> (16 - n));
    refill_bits(n);
    return value;
}

}  // namespace vez
