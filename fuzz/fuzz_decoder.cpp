// Fuzz target: the decode-table builder and the block-header and symbol reader.
//
// The first byte chooses the mode. Below 0x80: the rest are code lengths (low five bits, so
// lengths above 16 come too) for the symbol code (first byte % 3 == 0), the bit-length code
// (1) or the distance code (2); a table that builds must decode every symbol's canonical code
// to that symbol. 0x80 to 0xBF: the rest is an entry's compressed data, read block by block
// for up to MAX_SYMBOLS symbols with their distances (on the careful path alone where the
// first byte is odd, else with the fast tables of native builds). From 0xC0: two bytes give
// the entry's size, the rest is its compressed data, decoded whole, once on the careful path
// and once on the fast one from the same window: the two runs must end alike (status, CRC,
// bit input, block state and so the bytes read); and wherever the reference decoder
// (tools/vezlib), which accepts only well-formed data, decodes it, the stub must decode it
// without complaint to bytes of the same CRC.
#include <vector>

#include "archive/reader.h"
#include "checksum/crc32.h"
#include "crc32.h"
#include "decode/decode.h"
#include "decode/decoder.h"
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

// Lengths and tables of the sizes the block reader gives the builder, so that a read or write
// past one shows.
uint8_t symbol_lengths[SYMBOL_CODE_COUNT];
uint8_t small_lengths[SMALL_LENGTHS_SIZE];
uint16_t symbol_lookup[1 << SYMBOL_INDEX_BITS];
uint16_t small_lookup[1 << SMALL_INDEX_BITS];

void build_and_check(void* context) {
    const Input& in = *static_cast<Input*>(context);
    static const int16_t counts[] = {SYMBOL_CODE_COUNT, BITLEN_CODE_COUNT, DISTANCE_CODE_COUNT};
    int16_t symbol_count = counts[in.data[0] % 3];
    bool symbol_code = symbol_count == SYMBOL_CODE_COUNT;
    int index_bits = symbol_code ? SYMBOL_INDEX_BITS : SMALL_INDEX_BITS;
    uint8_t* lengths = symbol_code ? symbol_lengths : small_lengths;
    uint16_t* lookup = symbol_code ? symbol_lookup : small_lookup;
    for (int s = 0; s < symbol_count; ++s)
        lengths[s] = static_cast<size_t>(s) + 1 < in.size ? in.data[s + 1] & 0x1F : 0;
    build_decode_table(symbol_count, lengths, index_bits, lookup, static_cast<uint16_t>(1u << index_bits));

    // Canonical codes, shortest first and in symbol order within a length: the first and the
    // last 16-bit value under each code must decode to its symbol, as the symbol decoders
    // find it (a walk through the trees that does not end is caught by the fuzzer's timeout).
    uint32_t code = 0;
    for (int length = 1; length <= MAX_CODE_LENGTH; ++length) {
        for (int s = 0; s < symbol_count; ++s) {
            if (lengths[s] != length) continue;
            uint16_t left_aligned = static_cast<uint16_t>(code << (16 - length));
            uint16_t rest = static_cast<uint16_t>((1u << (16 - length)) - 1);
            if (decode_code(lookup, index_bits, symbol_count, left_aligned) != s) __builtin_trap();
            if (decode_code(lookup, index_bits, symbol_count, left_aligned | rest) != s) __builtin_trap();
            ++code;
        }
        code <<= 1;
    }
    sys_exit(0);
}

void decode_blocks(void* context) {
    const Input& in = *static_cast<Input*>(context);
    if (!open_archive(MEMORY_PROGRAM_PATH)) __builtin_trap();
    start_decoding(static_cast<uint32_t>(in.size));
    for (int i = 0; i < MAX_SYMBOLS; ++i) {
        uint16_t symbol = decode_symbol();
        if (symbol >= SYMBOL_CODE_COUNT) __builtin_trap();
        if (symbol >= FIRST_MATCH_SYMBOL) decode_distance();
    }
    sys_exit(0);
}

struct Entry {
    uint32_t compressed_size;
    uint32_t uncompressed_size;
};

void decode_whole_entry(void* context) {
    const Entry& entry = *static_cast<Entry*>(context);
    if (!open_archive(MEMORY_PROGRAM_PATH)) __builtin_trap();
    if (!parse_argument("-t")) __builtin_trap();  // write_output only runs the CRC
    crc_start();
    decode_entry(entry.compressed_size, entry.uncompressed_size);
    sys_exit(0);
}

// How a run of decode_whole_entry ended.
struct Ending {
    int status;
    uint32_t crc;
    BitInput bits;
    uint16_t block_remaining;
};

Ending decode_on_path(Entry entry, bool careful) {
    fuzz::reset_stub_state();
    memset(window, 0x5A, sizeof window);  // what matches reaching before the entry's start read
    decode_use_careful_path(careful);
    Ending e{};
    e.status = memory_run(decode_whole_entry, &entry, 100);
    e.crc = crc_register;
    e.bits = bit_input;
    e.block_remaining = block_state.remaining;
    return e;
}

void compare_with_reference(const uint8_t* data, size_t size) {
    if (size < 3) return;
    uint32_t entry_size = static_cast<uint32_t>(data[1] | data[2] << 8);
    std::span<const uint8_t> packed(data + 3, size - 3);
    memory_set_program(packed.data(), packed.size());
    Entry entry{static_cast<uint32_t>(packed.size()), entry_size};
    const Ending careful = decode_on_path(entry, true);
    const Ending fast = decode_on_path(entry, false);
    const int status = fast.status;
    if (status != 0 && status != 2) __builtin_trap();
    if (careful.status != fast.status || careful.crc != fast.crc || careful.block_remaining != fast.block_remaining ||
        memcmp(&careful.bits, &fast.bits, sizeof careful.bits) != 0)
        __builtin_trap();
    std::vector<uint8_t> expected;
    try {
        expected = pack::decode_entry(packed, entry_size);
    } catch (const pack::FormatError&) {
        return;  // not well-formed: the stub only had to end cleanly
    }
    if (status != 0 || !crc_matches(pack::crc32(expected))) __builtin_trap();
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
        Input data_only{data + 1, size - 1};
        memory_set_program(data_only.data, data_only.size);
        decode_use_careful_path((data[0] & 1) != 0);
        status = memory_run(decode_blocks, &data_only, 100);
    }
    // Bad data ends with "Bad file data" (2); nothing else may end the run.
    if (status != 0 && status != 2) __builtin_trap();
    return 0;
}
