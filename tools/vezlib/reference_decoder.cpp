// One function per element of the format, in reading order: bits, codes, code descriptions,
// blocks, the window.
#include "reference_decoder.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "format.h"

namespace vez::pack {

namespace {

[[noreturn]] void bad(const std::string& what) { throw FormatError(what); }

// Bits are taken from each byte most significant first. Reading past the end is an error
// here (the stub reads zero bits there, but well-formed data never needs them).
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}

    unsigned bit() {
        if (position_ >= data_.size() * 8) bad("compressed data ends early");
        unsigned b = (data_[position_ / 8] >> (7 - position_ % 8)) & 1u;
        ++position_;
        return b;
    }

    unsigned bits(int n) {
        unsigned value = 0;
        for (int i = 0; i < n; ++i) value = value << 1 | bit();
        return value;
    }

    std::size_t bytes_used() const { return (position_ + 7) / 8; }

private:
    std::span<const std::uint8_t> data_;
    std::size_t position_ = 0;
};

// A canonical prefix code given by its lengths: codes of increasing length, and within one
// length in increasing symbol order. A code with one symbol only is the single-symbol form,
// which decodes without reading any bits.
class PrefixCode {
public:
    static PrefixCode single(unsigned symbol, int symbol_count) {
        if (symbol >= static_cast<unsigned>(symbol_count)) bad("single symbol outside its code");
        PrefixCode code;
        code.single_ = static_cast<int>(symbol);
        return code;
    }

    static PrefixCode from_lengths(std::span<const std::uint8_t> lengths) {
        PrefixCode code;
        for (std::uint8_t length : lengths) {
            if (length > MAX_CODE_LENGTH) bad("code length above 16");
            ++code.count_[length];
        }
        code.count_[0] = 0;
        // Every code must fill the code space exactly: nothing over, nothing left.
        long left = 1;
        for (int length = 1; length <= MAX_CODE_LENGTH; ++length) {
            left = left * 2 - code.count_[length];
            if (left < 0) bad("over-subscribed code");
        }
        if (left != 0) bad("incomplete code");
        std::array<int, MAX_CODE_LENGTH + 2> offset{};
        for (int length = 1; length <= MAX_CODE_LENGTH; ++length)
            offset[length + 1] = offset[length] + code.count_[length];
        code.symbols_.resize(static_cast<std::size_t>(offset[MAX_CODE_LENGTH + 1]));
        for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol)
            if (lengths[symbol] != 0)
                code.symbols_[static_cast<std::size_t>(offset[lengths[symbol]]++)] = static_cast<int>(symbol);
        return code;
    }

    int decode(BitReader& in) const {
        if (single_ >= 0) return single_;
        int code = 0;   // the bits read so far
        int first = 0;  // first code of the current length
        int index = 0;  // index in symbols_ of that first code
        for (int length = 1; length <= MAX_CODE_LENGTH; ++length) {
            code |= static_cast<int>(in.bit());
            int count = count_[length];
            if (code - first < count) return symbols_[static_cast<std::size_t>(index + code - first)];
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        bad("no code matches");  // unreachable for a complete code
    }

private:
    int single_ = -1;
    std::array<int, MAX_CODE_LENGTH + 1> count_{};
    std::vector<int> symbols_;
};

// Small-length form: 3 bits give 0 to 6; 111 is followed by one 1-bit for each step above 7
// and a 0-bit.
std::uint8_t read_small_length(BitReader& in) {
    unsigned length = in.bits(3);
    if (length == 7)
        while (in.bit() == 1)
            if (++length > MAX_CODE_LENGTH) bad("code length above 16");
    return static_cast<std::uint8_t>(length);
}

// The bit-length and distance codes: a 5-bit count, then that many small lengths. The
// bit-length code has a 2-bit run of further zero lengths after its third length.
PrefixCode read_small_code(BitReader& in, int symbol_count, bool zero_run_after_third) {
    unsigned count = in.bits(SMALL_COUNT_BITS);
    if (count == 0) return PrefixCode::single(in.bits(SMALL_COUNT_BITS), symbol_count);
    if (count > static_cast<unsigned>(symbol_count)) bad("too many code lengths");
    std::vector<std::uint8_t> lengths(static_cast<std::size_t>(symbol_count), 0);
    std::size_t i = 0;
    while (i < count) {
        lengths[i++] = read_small_length(in);
        // The lengths a zero run passes over stay 0.
        if (zero_run_after_third && i == BITLEN_ZERO_RUN_AFTER) i += in.bits(ZERO_RUN_COUNT_BITS);
    }
    if (i > lengths.size()) bad("zero run past the bit-length code");
    return PrefixCode::from_lengths(lengths);
}

// The symbol code: a 9-bit count of lengths, each coded with the bit-length code: 0 one zero
// length, 1 a run of 3..18 zeros (4 bits), 2 a run of 20..531 zeros (9 bits), 3..18 the
// lengths 1..16.
PrefixCode read_symbol_code(BitReader& in, const PrefixCode& bitlen_code) {
    unsigned count = in.bits(SYMBOL_COUNT_BITS);
    if (count == 0) return PrefixCode::single(in.bits(SYMBOL_COUNT_BITS), SYMBOL_CODE_COUNT);
    if (count > SYMBOL_CODE_COUNT) bad("too many symbol code lengths");
    std::vector<std::uint8_t> lengths(SYMBOL_CODE_COUNT, 0);
    std::size_t i = 0;
    while (i < count) {
        int c = bitlen_code.decode(in);
        if (c >= static_cast<int>(ZERO_RUNS.size())) {
            lengths[i++] = static_cast<std::uint8_t>(c - BITLEN_LENGTH_BIAS);
            continue;
        }
        // A run of zero lengths; it may carry i past count, which ends the lengths early.
        const ZeroRunKind& run = ZERO_RUNS[static_cast<std::size_t>(c)];
        i += static_cast<unsigned>(run.min) + in.bits(run.extra_bits);
    }
    if (i > SYMBOL_CODE_COUNT) bad("zero run past the symbol code");
    return PrefixCode::from_lengths(lengths);
}

// Distance class 0 is the value 0; class c is 2^(c-1) plus c-1 offset bits. The match copies
// from value + 1 bytes back.
std::size_t read_distance(BitReader& in, const PrefixCode& distance_code) {
    int c = distance_code.decode(in);
    return distance_class_base(c) + in.bits(offset_bit_count(c)) + 1;
}

}  // namespace

void decode_entry_in_pieces(std::span<const std::uint8_t> data, std::uint32_t size, const DecodedBytes& sink,
                            std::size_t flush_at, const DecodedCallback& decoded) {
    // out holds what has not been handed on yet and, behind it, the window a match may reach
    // back into; handed is everything before out[0].
    flush_at = std::max(flush_at, std::size_t{1});
    std::vector<std::uint8_t> out;
    out.reserve(flush_at >= size ? size : flush_at + WINDOW_SIZE);
    std::size_t kept = 0;     // the bytes at the front of out that were handed on already
    std::uint64_t total = 0;  // bytes decoded
    auto flush = [&](bool last) {
        sink(std::span<const std::uint8_t>(out).subspan(kept));
        kept = out.size();
        if (last || out.size() <= WINDOW_SIZE) return;
        out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(WINDOW_SIZE));
        kept = out.size();
    };
    BitReader in(data);
    while (total < size) {
        // A block: its symbol count (0 stands for 65536), its three codes, its symbols.
        std::size_t block_size = in.bits(BLOCK_SIZE_BITS);
        if (block_size == 0) block_size = MAX_BLOCK_TOKENS;
        PrefixCode bitlen_code = read_small_code(in, BITLEN_CODE_COUNT, true);
        PrefixCode symbol_code = read_symbol_code(in, bitlen_code);
        PrefixCode distance_code = read_small_code(in, DISTANCE_CODE_COUNT, false);
        for (std::size_t n = 0; n < block_size && total < size; ++n) {
            if (out.size() - kept >= flush_at) flush(false);
            int symbol = symbol_code.decode(in);
            if (symbol < FIRST_MATCH_SYMBOL) {
                out.push_back(static_cast<std::uint8_t>(symbol));
                ++total;
                continue;
            }
            std::size_t length = static_cast<std::size_t>(symbol - MATCH_LENGTH_BIAS);
            std::size_t distance = read_distance(in, distance_code);
            if (distance > WINDOW_SIZE) bad("match distance beyond the window");
            if (distance > total) bad("match reaches before the entry's first byte");
            if (total + length > size) bad("match runs past the entry's end");
            // Forward copy: an overlapping match repeats its last distance bytes.
            for (std::size_t k = 0; k < length; ++k) out.push_back(out[out.size() - distance]);
            total += length;
        }
        if (decoded) decoded(static_cast<std::size_t>(total));
    }
    if (in.bytes_used() != data.size())
        bad(std::to_string(data.size() - in.bytes_used()) + " bytes left after the entry's last symbol");
    flush(true);
}

std::vector<std::uint8_t> decode_entry(std::span<const std::uint8_t> data, std::uint32_t size,
                                       const DecodedCallback& decoded) {
    std::vector<std::uint8_t> out;
    decode_entry_in_pieces(
        data, size, [&](std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); },
        std::numeric_limits<std::size_t>::max(), decoded);
    return out;
}

}  // namespace vez::pack
