// Fuzz target: the decode-table builder and the block-header and symbol reader.
//
// The first byte chooses the mode. Below 0x80: the rest are code lengths (low five bits, so
// lengths above 16 come too) for the symbol code (first byte % 3 == 0), the bit-length code
// (1) or the distance code (2); a table that builds must decode every symbol's canonical code
// to that symbol. 0x80 to 0xBF: the rest is an entry's compressed data, read block by block
// for up to MAX_SYMBOLS symbols with their distances. From 0xC0: two bytes give the entry's
// size, the rest is its compressed data, decoded whole; wherever the reference decoder
// (tools/vezlib), which accepts only well-formed data, decodes it, the stub must decode it
// without complaint to bytes of the same CRC.
#include <vector>

#include "checksum/crc32.h"
#include "crc32.h"
#include "decode/decode.h"
#include "fuzz_support.h"
#include "platform/platform.h"
#include "reference_decoder.h"

namespace {

using namespace vez;

constexpr int MAX_SYMBOLS = 20000;

struct Input {
    const uint8_t* data;
    size_t size;
};

// The symbol whose code prefixes the 16 bits of value, as the symbol decoder finds it.
uint16_t look_up(uint16_t value, const uint16_t* lookup, int index_bits, int16_t symbol_count) {
    uint16_t c = lookup[value >> (16 - index_bits)];
    int depth = 0;
    for (uint16_t mask = static_cast<uint16_t>(1u << (15 - index_bits)); c >= symbol_count; mask >>= 1) {
        if (++depth > 16 - index_bits || c >= TREE_NODES) __builtin_trap();
        c = (value & mask) != 0 ? tree_right[c] : tree_left[c];
    }
    return c;
}

void build_and_check(void* context) {
    const Input& in = *static_cast<Input*>(context);
    static const int16_t counts[] = {SYMBOL_CODE_COUNT, BITLEN_CODE_COUNT, DISTANCE_CODE_COUNT};
    int16_t symbol_count = counts[in.data[0] % 3];
    bool symbol_code = symbol_count == SYMBOL_CODE_COUNT;
    int index_bits = symbol_code ? SYMBOL_INDEX_BITS : SMALL_INDEX_BITS;
    uint8_t* lengths = symbol_code ? symbol_lengths : small_lengths;
    uint16_t* lookup = symbol_code ? symbol_table : small_table;
    for (int s = 0; s < symbol_count; ++s)
        lengths[s] = static_cast<size_t>(s) + 1 < in.size ? in.data[s + 1] & 0x1F : 0;
    build_decode_table(symbol_count, lengths, index_bits, lookup, static_cast<uint16_t>(1u << index_bits));

    // Canonical codes, shortest first and in symbol order within a length.
    uint32_t code = 0;
    for (int length = 1; length <= MAX_CODE_LENGTH; ++length) {
        for (int s = 0; s < symbol_count; ++s) {
            if (lengths[s] != length) continue;
            uint16_t left_aligned = static_cast<uint16_t>(code << (16 - length));
            uint16_t rest = static_cast<uint16_t>((1u << (16 - length)) - 1);
            if (look_up(left_aligned, lookup, index_bits, symbol_count) != s) __builtin_trap();
            if (look_up(left_aligned | rest, lookup, index_bits, symbol_count) != s) __builtin_trap();
            ++code;
        }
        code <<= 1;
    }
    sys_exit(0);
}

void decode_blocks(void*) {
    archive_file = sys_open_read(MEMORY_PROGRAM_PATH);
    start_decoding();
    for (int i = 0; i < MAX_SYMBOLS; ++i) {
        uint16_t symbol = decode_symbol();
        if (symbol >= SYMBOL_CODE_COUNT) __builtin_trap();
        if (symbol >= FIRST_MATCH_SYMBOL) decode_distance();
    }
    sys_exit(0);
}

void decode_whole_entry(void*) {
    archive_file = sys_open_read(MEMORY_PROGRAM_PATH);
    options.test_only = 1;
    crc_register = CRC_INITIAL;
    decode_entry();
    sys_exit(0);
}

void compare_with_reference(const uint8_t* data, size_t size) {
    if (size < 3) return;
    uint32_t entry_size = static_cast<uint32_t>(data[1] | data[2] << 8);
    std::span<const uint8_t> packed(data + 3, size - 3);
    memory_set_program(packed.data(), packed.size());
    compressed_remaining = static_cast<uint32_t>(packed.size());
    entry_header.uncompressed_size = entry_size;
    int status = memory_run(decode_whole_entry, nullptr, 100);
    if (status != 0 && status != 2) __builtin_trap();
    std::vector<uint8_t> expected;
    try {
        expected = pack::decode_entry(packed, entry_size);
    } catch (const pack::FormatError&) {
        return;  // not well-formed: the stub only had to end cleanly
    }
    if (status != 0 || (crc_register ^ 0xFFFFFFFFu) != pack::crc32(expected)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    build_crc_table();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    fuzz::reset_stub_state();
    Input input{data, size};
    int status;
    if (data[0] >= 0xC0) {
        compare_with_reference(data, size);
        return 0;
    }
    if (data[0] < 0x80) {
        status = memory_run(build_and_check, &input, 100);
    } else {
        memory_set_program(data + 1, size - 1);
        compressed_remaining = static_cast<uint32_t>(size - 1);
        status = memory_run(decode_blocks, nullptr, 100);
    }
    // Bad data ends with "Bad file data" (2); nothing else may end the run.
    if (status != 0 && status != 2) __builtin_trap();
    return 0;
}
