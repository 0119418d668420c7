// The fast loop of native builds: the symbols of a block decoded with a 64-bit bit buffer
// refilled eight bytes at a time, one table look-up for symbol and code length, and literals
// and matches stored without per-byte wrap tests. It runs only where nothing can happen that
// the careful loop (blocks.cpp, window.cpp) must see to: no block header, no byte beyond the
// input buffer, no wrap or full window, no end of the entry. Everything else stays with the
// careful loop, to which it hands back the exact state that loop would have reached.
//
// Its tables are built after every block header from the code lengths the careful block
// reader has read, with the same canonical codes as the careful tables, so that both paths
// decode the same symbols. While they are in use the careful loop decodes the symbol code
// through them as well, and the careful symbol table is not built: the symbol code is judged
// here by the careful builder's rule, at the point where that builder would judge it.
#include "console/console.h"
#include "console/messages.h"
#include "decode/decode.h"
#include "decode/decoder.h"

namespace vez {

namespace {

// Table entries. Bits 0-5: the bits to drop, bit 6: a literal, bit 7: a pointer to a subtable
// (bits 0-5 then give its index bits, bits 16-31 its first entry). Symbol entries (32 bits):
// bits 8-15 the literal, bits 16-31 the match length. Distance entries (64 bits): bits 0-5 the
// code length and the extra bits together, bits 8-15 the class, bits 32-63 what to add to those bits read as one
// number (code and extra bits) to get the distance plus one: the class's base plus one less
// the code shifted past the extra bits, modulo 2^32.
//
// The loop keeps its bit count modulo 64, as the shifts take it, so an entry is subtracted
// from it whole.
constexpr uint32_t BITS_MASK = 0x3F;
constexpr uint32_t LITERAL_FLAG = 0x40;
constexpr uint32_t SUBTABLE_FLAG = 0x80;
constexpr int LITERAL_SHIFT = 8;
constexpr int VALUE_SHIFT = 16;
constexpr int OFFSET_SHIFT = 32;

// Codes up to these lengths are found by one look-up; longer ones (up to 16 bits) through a
// second-level table of 2^(longest - index bits) entries under their prefix.
constexpr int SYMBOL_FAST_BITS = 11;
constexpr int DISTANCE_FAST_BITS = SMALL_INDEX_BITS;
// A prefix with a longer code has at least two codes under it (the code is complete), so a
// code has at most half as many such prefixes as symbols.
constexpr int SYMBOL_FAST_ENTRIES =
    (1 << SYMBOL_FAST_BITS) + SYMBOL_CODE_COUNT / 2 * (1 << (MAX_CODE_LENGTH - SYMBOL_FAST_BITS));
constexpr int DISTANCE_FAST_ENTRIES =
    (1 << DISTANCE_FAST_BITS) + DISTANCE_CODE_COUNT / 2 * (1 << (MAX_CODE_LENGTH - DISTANCE_FAST_BITS));

// The loop runs while a whole word lies inside the valid bytes of the input buffer, while the
// block and the entry have room for a round (up to three symbols) and three literals from the
// window position leave the window's last byte free (the careful loop sends out each full
// window). A match is decoded only where it ends, and its copy's word stores past it, before
// the window's end (see decode_fast).
constexpr int WORD_BYTES = 8;
constexpr uint16_t WINDOW_LIMIT = WINDOW_SIZE - 1;
constexpr uint32_t ROUND_SYMBOLS = 3;

// The current block's fast tables.
struct FastTables {
    uint64_t distance[DISTANCE_FAST_ENTRIES];
    uint32_t symbol[SYMBOL_FAST_ENTRIES];
};
FastTables tables;
bool tables_ready;  // the fast tables are those of the current block
bool careful_only;
uint32_t fast_symbols;  // see decode_fast_symbols

// The symbol code lengths of the current block as fast_symbol_lengths has read them, when it has
// read them all (the careful reader only adds zeros): the count of codes of each length and the
// symbols of nonzero length in order, so that the table builder need not find them again.
struct SymbolTally {
    bool complete;
    int16_t used;
    uint16_t per_length[MAX_CODE_LENGTH + 1];
    int16_t used_at[SYMBOL_CODE_COUNT];
};
SymbolTally symbol_tally;

// Entries for a symbol whose code of length bits begins the 16-bit pattern.
uint32_t symbol_entry(uint16_t symbol, uint8_t length, uint16_t) {
    if (symbol < FIRST_MATCH_SYMBOL) return static_cast<uint32_t>(symbol) << LITERAL_SHIFT | LITERAL_FLAG | length;
    return static_cast<uint32_t>(symbol - MATCH_LENGTH_BIAS) << VALUE_SHIFT | length;
}

// Class c: distance 0 for c = 0, else 2^(c-1) plus c - 1 extra bits.
uint64_t distance_entry(uint16_t symbol, uint8_t length, uint16_t pattern) {
    const uint32_t extra = symbol == 0 ? 0 : symbol - 1u;
    const uint32_t base = symbol == 0 ? 0 : 1u << (symbol - 1);
    const uint32_t code = length == 0 ? 0 : static_cast<uint32_t>(pattern) >> (MAX_CODE_LENGTH - length);
    const uint32_t offset = base - (code << extra) + 1;  // the distance plus one: bytes back
    return static_cast<uint64_t>(offset) << OFFSET_SHIFT | static_cast<uint32_t>(symbol) << LITERAL_SHIFT |
           (length + extra);
}

// count copies of an entry from at on; count is a power of two, at an index that is a multiple
// of it.
inline void fill(uint32_t* at, uint32_t count, uint32_t e) {
    if (count == 1) {
        *at = e;
        return;
    }
    const uint64_t two = static_cast<uint64_t>(e) << 32 | e;
    if (count == 2) {
        __builtin_memcpy(at, &two, sizeof two);
        return;
    }
    const uint64_t four[2] = {two, two};  // four entries a store
    if (count == 4) {
        __builtin_memcpy(at, four, sizeof four);
        return;
    }
    for (uint32_t i = 0; i < count; i += 8) {
        __builtin_memcpy(at + i, four, sizeof four);
        __builtin_memcpy(at + i + 4, four, sizeof four);
    }
}
inline void fill(uint64_t* at, uint32_t count, uint64_t e) {
    for (uint32_t i = 0; i < count; ++i) at[i] = e;
}

// The used symbols (used_at, in symbol order) in code order into in_order, from the count of
// codes of each length; returns how many there are. With judge, the code is first judged by the
// careful rule.
int16_t order_by_length(const uint8_t* lengths, bool judge, int16_t used, const int16_t* used_at,
                        const uint16_t* per_length, int16_t* in_order) {
    if (judge) check_code_counts(per_length);
    uint16_t cursor[MAX_CODE_LENGTH + 1];
    cursor[1] = 0;
    for (int l = 1; l < MAX_CODE_LENGTH; ++l) cursor[l + 1] = static_cast<uint16_t>(cursor[l] + per_length[l]);
    for (int16_t u = 0; u < used; ++u) in_order[cursor[lengths[used_at[u]]]++] = used_at[u];
    return used;
}

// The symbols of nonzero length among symbol_count lengths (each 0 to 16) in code order (by
// length, then symbol) into in_order, and the count of codes of each length (1 to 16); returns
// how many there are. With judge, the code is first judged by the careful rule. A tally of the
// lengths, where given, stands for the first pass over them.
int16_t put_in_code_order(const uint8_t* lengths, int16_t symbol_count, bool judge, const SymbolTally* known,
                          uint16_t* per_length, int16_t* in_order) {
    if (known != nullptr) {
        for (int l = 0; l <= MAX_CODE_LENGTH; ++l) per_length[l] = known->per_length[l];
        return order_by_length(lengths, judge, known->used, known->used_at, per_length, in_order);
    }
    // The codes of each length, counted in two tallies (even and odd symbols) so that
    // neighbours of one length do not wait on each other's count, and the symbols of nonzero
    // length, in order. Runs of eight unused symbols (common among the match lengths) are
    // passed at once.
    uint16_t tally[2][MAX_CODE_LENGTH + 1] = {};
    int16_t used = 0;
    int16_t used_at[SYMBOL_CODE_COUNT];
    int16_t s = 0;
    for (; s + 8 <= symbol_count; s = static_cast<int16_t>(s + 8)) {
        uint64_t eight;
        __builtin_memcpy(&eight, lengths + s, sizeof eight);
        if (eight == 0) continue;
        for (int k = 0; k < 8; ++k) {
            const uint8_t length = lengths[s + k];
            ++tally[k & 1][length];
            used_at[used] = static_cast<int16_t>(s + k);
            used = static_cast<int16_t>(used + (length != 0));
        }
    }
    for (; s < symbol_count; ++s) {
        const uint8_t length = lengths[s];
        ++tally[0][length];
        used_at[used] = s;
        used = static_cast<int16_t>(used + (length != 0));
    }
    for (int l = 0; l <= MAX_CODE_LENGTH; ++l) per_length[l] = static_cast<uint16_t>(tally[0][l] + tally[1][l]);
    return order_by_length(lengths, judge, used, used_at, per_length, in_order);
}

// The fast table of fast_bits index bits for a code of symbol_count lengths: a complete code of
// at most 16 bits, canonical (shorter codes first, within one length in symbol order), or no
// lengths at all in the single-symbol form, where the careful table holds the symbol in every
// entry and decoding it takes no bits. With judge, the code is first judged by the careful
// rule (it has not been built by the careful builder); else that builder has accepted it.
//
// The symbols are put in code order first, so that the entries are filled from the table's
// start on, one length at a time, each code's the same number.
template <typename Entry>
void build_fast_table(const uint8_t* lengths, int16_t symbol_count, const uint16_t* careful_table, bool judge,
                      const SymbolTally* known, int fast_bits, Entry* fast,
                      Entry (*entry)(uint16_t, uint8_t, uint16_t)) {
    const uint32_t entries = 1u << fast_bits;
    uint16_t per_length[MAX_CODE_LENGTH + 1];
    int16_t in_order[SYMBOL_CODE_COUNT];
    if (put_in_code_order(lengths, symbol_count, judge, known, per_length, in_order) == 0) {
        const Entry only = entry(careful_table[0], 0, 0);
        for (uint32_t i = 0; i < entries; ++i) fast[i] = only;
        return;
    }

    // Codes no longer than fast_bits fill the entries they prefix, one after another from the
    // table's start.
    uint32_t code = 0;  // the next code, counted from the left in its own length
    int16_t next = 0;   // its symbol's place in in_order
    uint32_t at = 0;    // its first entry
    for (int l = 1; l <= fast_bits; ++l) {
        const uint32_t copies = 1u << (fast_bits - l);
        for (const int16_t last = static_cast<int16_t>(next + per_length[l]); next < last; ++next) {
            const Entry e = entry(static_cast<uint16_t>(in_order[next]), static_cast<uint8_t>(l),
                                  static_cast<uint16_t>(code << (MAX_CODE_LENGTH - l)));
            fill(fast + at, copies, e);
            at += copies;
            ++code;
        }
        code <<= 1;
    }
    if (at == entries) return;
    // Longer codes lie in the prefixes from at on, where each prefix gets a subtable of 2^(its
    // longest code - fast_bits) entries: in code order, its last code is its longest.
    const int16_t first_long = next;
    const uint32_t first_code = code;
    const uint32_t first_prefix = at;
    uint8_t longest[1 << SYMBOL_FAST_BITS];
    for (int l = fast_bits + 1; l <= MAX_CODE_LENGTH; ++l) {
        for (const int16_t last = static_cast<int16_t>(next + per_length[l]); next < last; ++next) {
            longest[code >> (l - fast_bits)] = static_cast<uint8_t>(l);
            ++code;
        }
        code <<= 1;
    }
    uint32_t sub = entries;
    // The code is complete, so every prefix from first_prefix on has been given its longest.
    for (uint32_t p = first_prefix; p < entries; ++p) {
        // cppcheck-suppress uninitvar
        const uint32_t sub_bits = longest[p] - static_cast<uint32_t>(fast_bits);
        fast[p] = static_cast<Entry>(sub << VALUE_SHIFT | SUBTABLE_FLAG | sub_bits);
        sub += 1u << sub_bits;
    }
    code = first_code;
    next = first_long;
    for (int l = fast_bits + 1; l <= MAX_CODE_LENGTH; ++l) {
        for (const int16_t last = static_cast<int16_t>(next + per_length[l]); next < last; ++next) {
            const uint32_t prefix = code >> (l - fast_bits);
            const uint32_t sub_bits = longest[prefix] - static_cast<uint32_t>(fast_bits);
            const uint32_t spread = sub_bits - (static_cast<uint32_t>(l) - fast_bits);  // index bits past the code
            const uint32_t low = code & ((1u << (l - fast_bits)) - 1);
            const Entry e = entry(static_cast<uint16_t>(in_order[next]), static_cast<uint8_t>(l),
                                  static_cast<uint16_t>(code << (MAX_CODE_LENGTH - l)));
            fill(fast + (fast[prefix] >> VALUE_SHIFT & 0xFFFF) + (low << spread), 1u << spread, e);
            ++code;
        }
        code <<= 1;
    }
}

// A rotation (one instruction where there is one; n 0 to 63).
inline uint64_t rotate_left(uint64_t value, uint64_t n) { return value << n | value >> ((64 - n) & 63); }

inline uint64_t load_word(const uint8_t* p) {
    uint64_t word;
    __builtin_memcpy(&word, p, sizeof word);
    return __builtin_bswap64(word);  // the stream's earliest bit in bit 63
}

inline uint64_t load8(const uint8_t* p) {
    uint64_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
inline void store8(uint8_t* p, uint64_t v) { __builtin_memcpy(p, &v, sizeof v); }
inline uint32_t load4(const uint8_t* p) {
    uint32_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
inline void store4(uint8_t* p, uint32_t v) { __builtin_memcpy(p, &v, sizeof v); }

// length (1 to 256) bytes from from to out, forward, where from is at least a word before or
// after out: each word read is either stored already or not yet stored over. Nothing past
// out + length is written.
inline void copy_words(uint8_t* out, const uint8_t* from, uint32_t length) {
    if (length >= WORD_BYTES) {
        // The last word ends at the copy's end, over bytes already right.
        if (length > 2 * WORD_BYTES) {
            uint32_t i = 0;
            do {
                store8(out + i, load8(from + i));
                i += WORD_BYTES;
            } while (i + WORD_BYTES < length);
            store8(out + length - WORD_BYTES, load8(from + length - WORD_BYTES));
            return;
        }
        store8(out, load8(from));
        store8(out + length - WORD_BYTES, load8(from + length - WORD_BYTES));
        return;
    }
    if (length >= 4) {
        store4(out, load4(from));
        store4(out + length - 4, load4(from + length - 4));
        return;
    }
    // 3 bytes, or 1 or 2 at the end of a match whose source ran over the window's end.
    for (uint32_t i = 0; i < length; ++i) out[i] = from[i];
}

// Matches up to this length are copied whole words at a time past their end, the bytes
// past it put back as they were: the window's next bytes are the previous lap's, which later
// matches of the longest distances still read.
constexpr uint32_t SHORT_COPY = 32;

// length (1 to SHORT_COPY) bytes from from to out, forward, where from is at least a word before
// or after out and SHORT_COPY bytes from each lie inside the window.
// The bytes kept are held in two 16-byte values rather than an array, so that they stay in
// registers and are not stored on the stack as well.
typedef uint8_t Bytes16 __attribute__((vector_size(16)));
inline void copy_short(uint8_t* out, const uint8_t* from, uint32_t length) {
    Bytes16 kept_low;
    Bytes16 kept_high;
    __builtin_memcpy(&kept_low, out + length, sizeof kept_low);
    __builtin_memcpy(&kept_high, out + length + sizeof kept_low, sizeof kept_high);
    for (uint32_t i = 0; i < SHORT_COPY; i += WORD_BYTES) store8(out + i, load8(from + i));
    __builtin_memcpy(out + length, &kept_low, sizeof kept_low);
    __builtin_memcpy(out + length + sizeof kept_low, &kept_high, sizeof kept_high);
}

// length (1 to 256) bytes to out from back bytes before it (1 to the window size, all inside
// the window array), each read after the bytes before it are stored: an overlapping match
// repeats its last back bytes.
inline void copy_back(uint8_t* out, uint32_t back, uint32_t length) {
    const uint8_t* from = out - back;
    if (back >= WORD_BYTES) {
        copy_words(out, from, length);
        return;
    }
    if (length < 4) {
        for (uint32_t i = 0; i < length; ++i) out[i] = from[i];
        return;
    }
    if (back >= 4) {
        // Four bytes at a time: each read lies before the bytes it stores. The last four end
        // at the match's end, over bytes already right.
        for (uint32_t i = 0; i + 4 < length; i += 4) store4(out + i, load4(from + i));
        store4(out + length - 4, load4(from + length - 4));
        return;
    }
    // A pattern of 1 to 3 bytes: stored one at a time until the stored part holds a whole
    // number of repeats of at least a word; from there on it repeats at that wider distance.
    const uint32_t period = back == 3 ? 9 : WORD_BYTES;
    const uint32_t head = length < period ? length : period;
    for (uint32_t i = 0; i < head; ++i) out[i] = from[i];
    if (head < length) copy_words(out + period, out, length - period);
}

// A match whose source runs over the window's end or lies within a word of out: length bytes
// to out from back bytes before it in the circular window. Rare enough to stay out of line,
// where it takes no registers from the loop.
[[gnu::noinline]] void copy_match_carefully(uint8_t* out, uint32_t back, uint32_t length) {
    const uint32_t at = static_cast<uint32_t>(out - window);
    if (back <= at) {
        copy_back(out, back, length);
        return;
    }
    // The source begins in the previous lap, at the window's end, and may run on into this
    // lap's bytes from 0. It lies after out in the array (or at out itself, when back is the
    // whole window: each byte is copied onto itself).
    const uint32_t tail = back - at;  // source bytes before the window's end
    const uint8_t* from = window + WINDOW_SIZE - tail;
    const uint32_t first = tail < length ? tail : length;
    if (from - out >= WORD_BYTES) {
        copy_words(out, from, first);
    } else {
        for (uint32_t i = 0; i < first; ++i) out[i] = from[i];
    }
    if (first < length) copy_back(out + first, back, length - first);
}

// The bit input in a 64-bit buffer: the careful state's 16 look-ahead bits, then the untaken
// bits of its byte, then the input buffer from input_position on. count is the number of its
// bits (from the top) that come from bytes already taken; the bits below are the next bytes'
// (or zeros), so they can be looked at but not dropped. A refill loads the word at in, which
// must lie inside the valid bytes of the input buffer.
struct WideBits {
    const uint8_t* start;  // the careful state's input_position
    const uint8_t* in;
    uint64_t hold;
    uint32_t count;  // kept modulo 64, as the shifts take it
};

inline WideBits enter_wide_bits() {
    const BitInput& b = bit_input;
    const uint8_t* const start = input_bytes() + b.input_position;
    return {start, start,
            static_cast<uint64_t>(b.bit_buffer) << 48 |
                static_cast<uint64_t>(b.byte_buffer & ((1u << b.bits_in_byte) - 1)) << (48 - b.bits_in_byte),
            16u + b.bits_in_byte};
}

// Refills to at least 56 taken bits, taking at most 7 of the 8 bytes loaded from word.
inline void refill_wide(WideBits& w, uint64_t word) {
    w.hold |= word >> (w.count & 63);
    w.in += 7 - (w.count >> 3 & 7);
    w.count |= 56;
}

// Hands the careful state back: bytes not needed go back, so that 16 to 23 taken bits are
// left, the look-ahead of the careful path and the untaken bits of its last byte. The two
// bytes at in are valid.
inline void leave_wide_bits(WideBits w) {
    BitInput& b = bit_input;
    w.count &= 63;
    while (w.count < 16) {
        w.hold |= static_cast<uint64_t>(*w.in++) << (56 - w.count);
        w.count += 8;
    }
    while (w.count >= 24) {
        --w.in;
        w.count -= 8;
    }
    const uint16_t taken = static_cast<uint16_t>(w.in - w.start);
    b.bit_buffer = static_cast<uint16_t>(w.hold >> 48);
    b.bits_in_byte = static_cast<uint8_t>(w.count - 16);
    if (taken != 0) b.byte_buffer = w.in[-1];
    b.input_position = static_cast<uint16_t>(b.input_position + taken);
    b.input_available = static_cast<int16_t>(b.input_available - taken);
    b.compressed_remaining -= taken;
}

}  // namespace

int fast_symbol_lengths(uint8_t* lengths, int count, const uint8_t* small_lengths, const uint16_t* small_table) {
    symbol_tally.complete = false;
    if (careful_only || bit_input.input_available < 2 * WORD_BYTES) return 0;
    uint16_t per_length[MAX_CODE_LENGTH + 1] = {};
    int16_t used = 0;
    WideBits w = enter_wide_bits();
    const uint8_t* const last_word = w.start + bit_input.input_available - WORD_BYTES;
    // A length takes at most 25 bits (a 16-bit code and 9 bits of run), so a round that
    // refills from the word at in takes at most 4 of its bytes. The word a refill takes its
    // bits from is loaded a round ahead, as soon as the refill before has said where it begins
    // (at most 7 bytes on, which must leave it inside the valid bytes).
    int i = 0;
    uint64_t ahead = load_word(w.in);
    while (i < count && w.in <= last_word - 7) {
        refill_wide(w, ahead);
        ahead = load_word(w.in);
        uint16_t c = small_table[w.hold >> (64 - SMALL_INDEX_BITS)];
        if (c >= BITLEN_CODE_COUNT)
            c = decode_code(small_table, SMALL_INDEX_BITS, BITLEN_CODE_COUNT, static_cast<uint16_t>(w.hold >> 48));
        const uint8_t length = small_lengths[c];
        w.hold <<= length;
        w.count -= length;
        if (c > 2) {
            ++per_length[c - 2];
            symbol_tally.used_at[used++] = static_cast<int16_t>(i);
            lengths[i++] = static_cast<uint8_t>(c - 2);
            continue;
        }
        if (c == 0) {
            lengths[i++] = 0;
            continue;
        }
        const uint8_t run_bits = c == 1 ? 4 : 9;
        int run = (c == 1 ? 3 : 20) + static_cast<int>(w.hold >> (64 - run_bits));
        w.hold <<= run_bits;
        w.count -= run_bits;
        if (run > SYMBOL_CODE_COUNT - i) run = SYMBOL_CODE_COUNT - i;
        // A short run is stored as two words of zeros where the lengths have room for them: the
        // bytes past it are written again before they count (here, or by the careful reader,
        // which stores every length from where this loop stops).
        if (run <= 2 * WORD_BYTES && i + 2 * WORD_BYTES <= SYMBOL_CODE_COUNT) {
            store8(lengths + i, 0);
            store8(lengths + i + WORD_BYTES, 0);
        } else {
            __builtin_memset(lengths + i, 0, static_cast<uint32_t>(run));
        }
        i += run;
    }
    leave_wide_bits(w);
    if (i >= count) {
        symbol_tally.complete = true;
        symbol_tally.used = used;
        for (int l = 0; l <= MAX_CODE_LENGTH; ++l) symbol_tally.per_length[l] = per_length[l];
    }
    return i;
}

void decode_use_careful_path(bool careful) {
    careful_only = careful;
    tables_ready = false;
    symbol_tally.complete = false;
}

uint32_t decode_fast_symbols() { return fast_symbols; }

bool fast_tables_wanted() { return !careful_only; }

uint16_t fast_table_symbol(uint16_t value, uint8_t& length) {
    uint32_t e = tables.symbol[value >> (16 - SYMBOL_FAST_BITS)];
    if ((e & SUBTABLE_FLAG) != 0) {
        const uint32_t low = static_cast<uint16_t>(value << SYMBOL_FAST_BITS);
        e = tables.symbol[(e >> VALUE_SHIFT) + (low >> (16 - (e & BITS_MASK)))];
    }
    length = static_cast<uint8_t>(e & BITS_MASK);
    if ((e & LITERAL_FLAG) != 0) return static_cast<uint8_t>(e >> LITERAL_SHIFT);
    return static_cast<uint16_t>((e >> VALUE_SHIFT) + MATCH_LENGTH_BIAS);
}

uint16_t fast_table_distance(uint16_t value, uint8_t& length) {
    uint64_t d = tables.distance[value >> (16 - DISTANCE_FAST_BITS)];
    if ((d & SUBTABLE_FLAG) != 0) {
        const uint32_t low = static_cast<uint16_t>(value << DISTANCE_FAST_BITS);
        d = tables.distance[(d >> VALUE_SHIFT & 0xFFFF) + (low >> (16 - (d & BITS_MASK)))];
    }
    const uint16_t c = static_cast<uint8_t>(d >> LITERAL_SHIFT);
    length = static_cast<uint8_t>((d & BITS_MASK) - (c == 0 ? 0 : c - 1u));  // less the extra bits
    return c;
}

void prepare_fast_symbols(const uint8_t* symbol_lengths, const uint16_t* symbol_table, bool single_symbol) {
    tables_ready = false;
    // The tally of fast_symbol_lengths, where it has read this block's lengths.
    const SymbolTally* known = symbol_tally.complete && !single_symbol ? &symbol_tally : nullptr;
    symbol_tally.complete = false;
    build_fast_table(symbol_lengths, SYMBOL_CODE_COUNT, symbol_table, !single_symbol, known, SYMBOL_FAST_BITS,
                     tables.symbol, symbol_entry);
}

void prepare_fast_distances(const uint8_t* small_lengths, const uint16_t* small_table) {
    build_fast_table(small_lengths, DISTANCE_CODE_COUNT, small_table, false, nullptr, DISTANCE_FAST_BITS,
                     tables.distance, distance_entry);
    tables_ready = true;
}

void decode_fast(uint16_t& position, uint32_t& produced, uint32_t size) {
    BitInput& b = bit_input;
    if (!tables_ready || block_state.remaining < ROUND_SYMBOLS || b.input_available < WORD_BYTES ||
        position >= WINDOW_LIMIT || produced >= size)
        return;
    // Every symbol advances the window position as much as the produced count, so the entry's
    // end is a place in the window too. A round may begin while the entry and the window (short
    // of its last byte) have room for three literals; a match is checked on its own.
    const uint32_t room = static_cast<uint32_t>(WINDOW_LIMIT - position);
    const uint32_t span = size - produced < room ? size - produced : room;
    if (span < ROUND_SYMBOLS) return;

    WideBits w = enter_wide_bits();
    const uint8_t* const last_word = w.start + b.input_available - WORD_BYTES;
    const uint8_t* in = w.start;
    uint32_t count = w.count;
    uint64_t hold = w.hold;
    uint8_t* const first_out = window + position;
    uint8_t* out = first_out;
    const uint8_t* const last_round = out + (span - (ROUND_SYMBOLS - 1));  // rounds begin below it
    uint32_t remaining = block_state.remaining;
    uint32_t bad_length = 0;  // a match whose distance is beyond the window
    const uint32_t* const symbol = tables.symbol;
    const uint64_t* const distance = tables.distance;

    // Each round starts with a refill to at least 56 taken bits and drops at most 48: a match
    // (a 16-bit symbol code, a 16-bit distance code and up to 15 extra bits), or up to three
    // literals. The refill takes at most 6 of the 8 bytes it loads, so the 16 bits past the
    // dropped ones always lie in valid bytes: the careful path would have taken no byte more.
    //
    // The entry of a round's first symbol is looked up before the refill, on the bits the
    // buffer already holds (at least 16 from valid bytes: the careful state's look-ahead, or
    // the loaded bits the last round left), and the word a refill takes its bits from is loaded
    // a round ahead, as soon as the refill before has said where it begins: neither the
    // look-up nor the load waits for the round before to finish.
    uint32_t e = symbol[hold >> (64 - SYMBOL_FAST_BITS)];
    uint64_t ahead = load_word(in);
    for (;;) {
        // Rounds in a batch that checks only the block and the window or entry: as many as the
        // input allows for certain, where a round takes at most 6 bytes and loads the word after
        // them, which must lie inside the valid bytes too. A round decodes one to three
        // symbols, so the batch ends when the block has decoded as many symbols as it may have
        // rounds, or has fewer than three left.
        if (remaining < ROUND_SYMBOLS || out >= last_round || in > last_word) break;
        const uint32_t rounds = static_cast<uint32_t>(last_word - in) / 6;
        if (rounds == 0) break;
        const uint32_t stop = remaining - ROUND_SYMBOLS < rounds ? ROUND_SYMBOLS - 1 : remaining - rounds;
        do {
            hold |= ahead >> (count & 63);
            in += 7 - (count >> 3 & 7);
            count |= 56;
            ahead = load_word(in);

            if ((e & LITERAL_FLAG) != 0) {
            literal:
                hold <<= e & BITS_MASK;
                count -= e;
                // Up to two more literals on the bits of this refill.
                out[0] = static_cast<uint8_t>(e >> LITERAL_SHIFT);
                e = symbol[hold >> (64 - SYMBOL_FAST_BITS)];
                if ((e & LITERAL_FLAG) == 0) {
                    out += 1;
                    remaining -= 1;
                    continue;
                }
                hold <<= e & BITS_MASK;
                count -= e;
                out[1] = static_cast<uint8_t>(e >> LITERAL_SHIFT);
                e = symbol[hold >> (64 - SYMBOL_FAST_BITS)];
                if ((e & LITERAL_FLAG) == 0) {
                    out += 2;
                    remaining -= 2;
                    continue;
                }
                hold <<= e & BITS_MASK;
                count -= e;
                out[2] = static_cast<uint8_t>(e >> LITERAL_SHIFT);
                out += 3;
                remaining -= 3;
                e = symbol[hold >> (64 - SYMBOL_FAST_BITS)];
                continue;
            }
            // A match, or a pointer to the subtable of a code longer than the index bits.
            if ((e & SUBTABLE_FLAG) != 0) {
                e = symbol[(e >> VALUE_SHIFT) + (hold << SYMBOL_FAST_BITS >> (64 - (e & BITS_MASK)))];
                if ((e & LITERAL_FLAG) != 0) goto literal;
            }
            // A match that would reach the window's end, or within a short copy's stores of
            // it, is left to the careful loop, undecoded.
            const uint32_t length = e >> VALUE_SHIFT;
            if (out + length > window + (WINDOW_SIZE - SHORT_COPY)) goto handback;
            hold <<= e & BITS_MASK;
            count -= e;
            remaining -= 1;

            uint64_t d = distance[hold >> (64 - DISTANCE_FAST_BITS)];
            if ((d & SUBTABLE_FLAG) != 0)
                d = distance[(d >> VALUE_SHIFT & 0xFFFF) + (hold << DISTANCE_FAST_BITS >> (64 - (d & BITS_MASK)))];
            // The code and extra bits as one number (the bits the rotation brings round, which
            // the shift drops), plus the entry's offset.
            const uint64_t dropped = hold << (d & BITS_MASK);
            const uint32_t back = static_cast<uint32_t>(rotate_left(hold, d & BITS_MASK) ^ dropped) +
                                  static_cast<uint32_t>(d >> OFFSET_SHIFT);
            hold = dropped;
            count -= static_cast<uint32_t>(d);
            e = symbol[hold >> (64 - SYMBOL_FAST_BITS)];
            // The source in the circular window, found without a branch (which lap it lies in
            // cannot be foretold). The common case: at least a word from out, not running over
            // the window's end (and so a distance inside the window).
            uint32_t source = static_cast<uint32_t>(out - window) - back;  // modulo 2^32
            source += (0u - (source >> 31)) & WINDOW_SIZE;
            if (back - WORD_BYTES <= WINDOW_SIZE - 2 * WORD_BYTES && source + SHORT_COPY <= WINDOW_SIZE &&
                length <= SHORT_COPY) {
                copy_short(out, window + source, length);
            } else if (back - WORD_BYTES <= WINDOW_SIZE - 2 * WORD_BYTES && source + length <= WINDOW_SIZE) {
                copy_words(out, window + source, length);
            } else {
                // A distance beyond the window names no byte that the entry has produced: the
                // careful path stops there too, with this match counted and nothing of it
                // stored.
                if (back > WINDOW_SIZE) {
                    bad_length = length;
                    goto handback;
                }
                copy_match_carefully(out, back, length);
            }
            out += length;
        } while (remaining > stop && out < last_round);
    }

handback:
    w.in = in;
    w.count = count;
    w.hold = hold;
    leave_wide_bits(w);
    fast_symbols += block_state.remaining - remaining;
    block_state.remaining = static_cast<uint16_t>(remaining);
    position = static_cast<uint16_t>(out - window);
    // The last match may run past the entry's size: the count stops there (see decode_entry).
    const uint32_t made = static_cast<uint32_t>(out - first_out);
    produced = made > size - produced ? size : produced + made;
    if (bad_length != 0) {
        produced = bad_length > size - produced ? size : produced + bad_length;
        fatal(MSG_BAD_FILE_DATA);
    }
}

}  // namespace vez
