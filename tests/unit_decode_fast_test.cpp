// The fast decode loop of native builds against the careful one. Every stream goes through
// both paths (decode_use_careful_path), and the two runs must do the same system calls in the
// same order (reads of the archive file and their sizes, every output chunk, console text,
// polls, the exit and its status), write the same bytes, and leave the bit input, the block
// state, the CRC and the archive file in the same place, whether the stream is good, damaged
// or cut short. Good streams must also decode to the bytes they stand for, and the fast loop
// must really have decoded symbols of them (decode_fast_symbols).
//
// The decoder runs in-process over the in-memory host (src/platform/memory.cpp), so that a
// fatal error ends the run and not the test. The sys_ operations are the ones defined here:
// each is handed to the host, as forward.cpp does, and recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "archive/reader.h"
#include "checksum/crc32.h"
#include "compressed_samples.h"
#include "compressor.h"
#include "decode/decode.h"
#include "decode/decoder.h"
#include "driver/driver.h"
#include "encoder.h"
#include "platform/host.h"
#include "platform/memory.h"
#include "platform/platform.h"
#include "prefix_codes.h"
#include "sfx_run.h"

namespace vez::test {
namespace {

// What a run did, in order. Output chunks (writes to any handle but standard output) are
// recorded by size here and by content in output.
struct Recorder {
    std::vector<std::string> events;
    pack::Bytes output;
    std::uint64_t position = 0;    // where the next read of the archive file begins
    std::uint16_t read_limit = 0;  // non-zero: no read brings more bytes (a host that reads short)
};
Recorder recorder;

void note(std::string event) { recorder.events.push_back(std::move(event)); }

}  // namespace
}  // namespace vez::test

namespace vez {

using test::note;
using test::recorder;

int sys_open_read(const char* path) {
    int handle = host::open_read(path);
    if (handle >= 0) recorder.position = 0;
    note("open " + std::string(path) + " -> " + std::to_string(handle));
    return handle;
}
int sys_open_read_write(const char* path) {
    note("open for writing " + std::string(path));
    return host::open_read_write(path);
}
int sys_create(const char* path, uint16_t attributes) {
    note("create " + std::string(path));
    return host::create_file(path, attributes);
}
int sys_create_new(const char* path) {
    note("create new " + std::string(path));
    return host::create_new_file(path);
}
void sys_set_target(const char* target_dir) { host::set_target(target_dir); }
int sys_rename(const char* from, const char* to) {
    note("rename " + std::string(from) + " " + std::string(to));
    return host::rename_file(from, to);
}
int32_t sys_read(int handle, void* buffer, uint16_t count) {
    uint16_t asked = count;
    if (recorder.read_limit != 0 && count > recorder.read_limit) count = recorder.read_limit;
    int32_t n = host::read_file(handle, buffer, count);
    if (n > 0) recorder.position += static_cast<std::uint64_t>(n);
    note("read " + std::to_string(handle) + " " + std::to_string(asked) + " -> " + std::to_string(n));
    return n;
}
// Writes are taken whole and not handed on: the decoder's output goes to handle 0 (no output
// file is open when decode_entry is called by itself).
int32_t sys_write(int handle, const void* bytes, uint16_t count) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    if (handle == STANDARD_OUTPUT) {
        note("console " + std::string(p, p + count));
    } else {
        note("write " + std::to_string(handle) + " " + std::to_string(count));
        recorder.output.insert(recorder.output.end(), p, p + count);
    }
    return count;
}
int sys_flush() { return 0; }
int32_t sys_seek(int handle, uint32_t offset, SeekOrigin origin) {
    int32_t result = host::seek_file(handle, offset, origin);
    if (result == 0) recorder.position = origin == SEEK_FROM_START ? offset : recorder.position + offset;
    note("seek " + std::to_string(offset) + " " + std::to_string(origin) + " -> " + std::to_string(result));
    return result;
}
void sys_close(int handle) {
    note("close " + std::to_string(handle));
    host::close_file(handle);
}
void sys_delete(const char* path) {
    note("delete " + std::string(path));
    host::delete_file(path);
}
int32_t sys_get_attributes(const char* path) { return host::get_attributes(path); }
void sys_set_attributes(const char* path, uint16_t attributes) { host::set_attributes(path, attributes); }
int sys_make_directory(const char* path) { return host::make_directory(path); }
void sys_set_file_time(int handle, uint16_t time, uint16_t date) { host::set_file_time(handle, time, date); }
#if VEZ_UNIX_METADATA
void sys_set_file_time_utc(int handle, int64_t seconds, uint32_t nanoseconds) {
    host::set_file_time_utc(handle, seconds, nanoseconds);
}
void sys_set_permissions(int handle, uint16_t permissions) { host::set_permissions(handle, permissions); }
#endif
void sys_poll_console() {
    note("poll");
    host::poll_console();
}
void sys_set_break_handler(BreakHandler handler) { host::set_break_handler(handler); }
int sys_add_exit_hook(ExitHook hook) { return host::add_exit_hook(hook); }
void sys_exit(int status) {
    note("exit " + std::to_string(status));
    host::exit_run(status);
}
const char* sys_program_path() { return host::program_path(); }

}  // namespace vez

namespace vez::test {
namespace {

using pack::BitWriter;
using pack::BlockForms;
using pack::Bytes;
using pack::Token;

// ---------------------------------------------------------------------------------------------
// Both paths over one job

struct EntrySizes {
    std::uint32_t compressed;
    std::uint32_t uncompressed;
};

// The archive file, and entries whose data follow each other in it from offset on, decoded in
// turn in one run.
struct Job {
    Bytes file;
    std::uint32_t offset = 0;
    std::vector<EntrySizes> entries;
    std::uint16_t read_limit = 0;
    unsigned poll_budget = 100000;  // progress marks are polls: a bound on the windows decoded
    bool test_only = false;         // as with -t: the output goes to the CRC alone
};

// What a run leaves behind.
struct Outcome {
    int status = 0;
    std::vector<std::string> events;
    Bytes output;
    std::uint64_t position = 0;
    BitInput bits{};
    std::uint16_t block_remaining = 0;
    std::uint32_t crc = 0;
    std::uint32_t fast_symbols = 0;  // symbols the fast loop decoded in the run
};

// The run's body: nothing with a destructor lives on this frame (sys_exit leaves it by a long
// jump).
void decode_job(void* context) {
    const Job& job = *static_cast<const Job*>(context);
    if (!open_archive(MEMORY_PROGRAM_PATH)) sys_exit(99);
    if (job.test_only && !parse_argument("-t")) sys_exit(98);
    if (job.offset != 0) sys_seek(archive_file, job.offset, SEEK_FROM_START);
    crc_start();
    for (std::size_t i = 0; i < job.entries.size(); ++i)
        decode_entry(job.entries[i].compressed, job.entries[i].uncompressed);
    sys_exit(0);
}

Outcome run_path(const Job& job, bool careful) {
    build_crc_table();
    reset_stub();  // options as at the start: write_output writes (to handle 0)
    decode_use_careful_path(careful);
    // The window is never cleared: a match reaching before an entry's first byte reads what is
    // there. Both runs start from the same bytes.
    for (std::size_t i = 0; i < WINDOW; ++i) window[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    recorder = Recorder{};
    recorder.read_limit = job.read_limit;
    memory_set_program(job.file.data(), job.file.size());
    const std::uint32_t fast_before = decode_fast_symbols();
    Outcome o;
    o.status = memory_run(decode_job, const_cast<Job*>(&job), job.poll_budget);
    o.fast_symbols = decode_fast_symbols() - fast_before;
    o.events = std::move(recorder.events);
    o.output = std::move(recorder.output);
    o.position = recorder.position;
    o.bits = bit_input;
    o.block_remaining = block_state.remaining;
    o.crc = crc_register;
    decode_use_careful_path(false);
    reset_stub();  // the switches back as they were
    return o;
}

// Where two outputs first differ, for failure messages.
std::string first_byte_difference(const Bytes& a, const Bytes& b) {
    auto [i, j] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (i == a.end() && j == b.end()) return "none";
    return "at byte " + std::to_string(i - a.begin()) + " of " + std::to_string(a.size()) + " and " +
           std::to_string(b.size());
}

// "" when the event lists are equal, else the first difference.
std::string first_difference(const std::vector<std::string>& careful, const std::vector<std::string>& fast) {
    std::size_t n = std::min(careful.size(), fast.size());
    for (std::size_t i = 0; i < n; ++i)
        if (careful[i] != fast[i])
            return "event " + std::to_string(i) + ": careful \"" + careful[i] + "\", fast \"" + fast[i] + "\"";
    if (careful.size() != fast.size())
        return "careful path " + std::to_string(careful.size()) + " events, fast path " + std::to_string(fast.size());
    return "";
}

struct Both {
    Outcome careful;
    Outcome fast;
};

// Runs the job through both paths and checks that nothing tells them apart.
Both run_both(const Job& job) {
    Both r{run_path(job, true), run_path(job, false)};
    const Outcome& c = r.careful;
    const Outcome& f = r.fast;
    EXPECT_EQ(c.fast_symbols, 0u) << "the careful run went through the fast loop";
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(first_difference(c.events, f.events), "");
    EXPECT_TRUE(f.output == c.output) << "outputs differ " << first_byte_difference(c.output, f.output);
    EXPECT_EQ(f.position, c.position);
    EXPECT_EQ(f.bits.bit_buffer, c.bits.bit_buffer);
    EXPECT_EQ(f.bits.bits_in_byte, c.bits.bits_in_byte);
    EXPECT_EQ(f.bits.byte_buffer, c.bits.byte_buffer);
    EXPECT_EQ(f.bits.input_position, c.bits.input_position);
    EXPECT_EQ(f.bits.input_available, c.bits.input_available);
    EXPECT_EQ(f.bits.compressed_remaining, c.bits.compressed_remaining);
    EXPECT_EQ(f.block_remaining, c.block_remaining);
    EXPECT_EQ(f.crc, c.crc);
    return r;
}

// The fast loop took part in a run. Builds without it (VEZ_WIDE_PATHS off) run the careful path
// twice, and must decode nothing through a fast loop.
void expect_fast_loop_ran(const Outcome& fast) {
    if constexpr (FAST_PATHS) {
        EXPECT_GT(fast.fast_symbols, 0u) << "the fast loop decoded nothing";
    } else {
        EXPECT_EQ(fast.fast_symbols, 0u);
    }
}

Job job_of(const Bytes& packed, std::size_t size) {
    Job job;
    job.file = packed;
    job.entries = {{static_cast<std::uint32_t>(packed.size()), static_cast<std::uint32_t>(size)}};
    return job;
}

// Both paths over a good stream: equal, right, and the fast loop took part.
std::uint32_t expect_good(const Bytes& packed, const Bytes& data) {
    Both r = run_both(job_of(packed, data.size()));
    EXPECT_EQ(r.fast.status, 0);
    EXPECT_TRUE(r.fast.output == data) << "output and data differ " << first_byte_difference(r.fast.output, data);
    expect_fast_loop_ran(r.fast);
    return r.fast.fast_symbols;
}

// ---------------------------------------------------------------------------------------------
// Streams

std::vector<Token> literals(const Bytes& bytes) {
    std::vector<Token> out;
    for (std::uint8_t b : bytes) out.push_back(Token::literal(b));
    return out;
}

std::uint16_t distance_in_class(std::mt19937& rng, int c) {
    std::uint32_t d = c == 0 ? 0 : (1u << (c - 1)) + rng() % (1u << (c - 1));
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(d, pack::MAX_DISTANCE));
}

// Tokens of one kind of data: a literal alphabet of some size, matches of varied reach and
// length, the distances reaching at most to the first byte.
std::vector<Token> random_tokens(std::mt19937& rng, std::size_t count) {
    const int alphabet = 1 + static_cast<int>(rng() % 256);
    const int base = static_cast<int>(rng() % 256);
    const int max_class = 1 + static_cast<int>(rng() % 15);
    const int match_percent = static_cast<int>(rng() % 101);
    const int short_percent = static_cast<int>(rng() % 60);  // distances 0..9, overlapping
    std::vector<Token> out;
    std::size_t produced = 0;
    while (out.size() < count) {
        if (produced > 0 && static_cast<int>(rng() % 100) < match_percent) {
            std::uint32_t d = static_cast<int>(rng() % 100) < short_percent
                                  ? rng() % 10
                                  : distance_in_class(rng, static_cast<int>(rng() % (max_class + 1u)));
            d = std::min<std::uint32_t>(
                d, static_cast<std::uint32_t>(std::min<std::size_t>(produced - 1, pack::MAX_DISTANCE)));
            int length = rng() % 4 == 0 ? 256 - static_cast<int>(rng() % 4) : 3 + static_cast<int>(rng() % 30);
            out.push_back(Token::match(length, static_cast<std::uint16_t>(d)));
            produced += static_cast<std::size_t>(length);
            // Now and then a match (almost) a whole window back: it reads the previous lap's
            // bytes just past the match before, which must not have been touched by it.
            if (produced >= WINDOW && rng() % 8 == 0) {
                int probe = 3 + static_cast<int>(rng() % 20);
                out.push_back(Token::match(probe, static_cast<std::uint16_t>(pack::MAX_DISTANCE - rng() % 48)));
                produced += static_cast<std::size_t>(probe);
            }
        } else {
            out.push_back(Token::literal(static_cast<std::uint8_t>(base + static_cast<int>(rng() % alphabet))));
            ++produced;
        }
    }
    return out;
}

// Lengths of a deep complete code (up to 16 bits) that gives every used symbol a length:
// frequencies spread over many orders of magnitude.
std::vector<std::uint8_t> deep_lengths(std::mt19937& rng, std::vector<std::uint32_t> used) {
    for (auto& f : used) {
        if (f != 0 || rng() % 8 == 0) f = 1u << (rng() % 24);
    }
    if (pack::used_symbols(used) < 2) pack::pair_single_symbol(used);
    return pack::code_lengths(used, pack::MAX_CODE_LENGTH);
}

BlockForms random_forms(std::mt19937& rng, std::span<const Token> block) {
    BlockForms forms;
    forms.max_zero_run_symbol = static_cast<int>(rng() % 3);
    if (rng() % 3 == 0) forms.bitlen_zero_run = static_cast<int>(rng() % 4);
    if (rng() % 3 == 0) {
        pack::TokenCounts counts;
        counts.add(block);
        forms.symbol_lengths = deep_lengths(rng, {counts.symbols.begin(), counts.symbols.end()});
        forms.distance_lengths = deep_lengths(rng, {counts.classes.begin(), counts.classes.end()});
    }
    return forms;
}

// The tokens cut into blocks of random sizes, each in random forms where it can take them.
Bytes encode_randomly(std::mt19937& rng, const std::vector<Token>& tokens) {
    BitWriter out;
    for (std::size_t at = 0; at < tokens.size();) {
        std::size_t size =
            std::min<std::size_t>(tokens.size() - at, rng() % 4 == 0 ? pack::MAX_BLOCK_TOKENS : 1 + rng() % 3000);
        std::span<const Token> block(tokens.data() + at, size);
        try {
            pack::write_block(out, block, random_forms(rng, block));
        } catch (const std::invalid_argument&) {
            pack::write_block(out, block);  // a form this block cannot take
        }
        at += size;
    }
    return out.finish();
}

// ---------------------------------------------------------------------------------------------
// Good streams

TEST(FastDecode, RandomStreamsInRandomBlocksAndCodesDecodeTheSameOnBothPaths) {
    std::mt19937 rng(11);
    std::uint64_t fast = 0;
    std::uint64_t symbols = 0;
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::size_t count = rng() % 6 == 0 ? 60000 + rng() % 80000 : 200 + rng() % 8000;
        std::vector<Token> tokens = random_tokens(rng, count);
        fast += expect_good(encode_randomly(rng, tokens), pack::expand_tokens(tokens));
        symbols += tokens.size();
    }
    // The careful path keeps only block starts and ends and the ends of input, window and entry.
    if constexpr (FAST_PATHS) {
        EXPECT_GT(fast, symbols * 8 / 10);
    }
}

TEST(FastDecode, EveryRareBlockFormDecodesTheSameOnBothPaths) {
    // Each form alone, then followed by ordinary blocks (so that the fast loop finds input
    // behind the form's blocks), and all of them one after the other.
    std::mt19937 rng(12);
    BitWriter all_out;
    std::vector<Token> all_tokens;
    for (const FormCase& c : form_cases()) {
        SCOPED_TRACE(c.name);
        for (bool trailer : {false, true}) {
            BitWriter out;
            std::vector<Token> tokens;
            c.write(out, tokens);
            if (trailer) {
                std::vector<Token> more = literals(text_bytes(3000, 5));
                pack::write_block(out, more);
                tokens.insert(tokens.end(), more.begin(), more.end());
            }
            Bytes packed = out.finish();
            Bytes data = pack::expand_tokens(tokens);
            Both r = run_both(job_of(packed, data.size()));
            EXPECT_EQ(r.fast.status, 0);
            EXPECT_TRUE(r.fast.output == data);
            if (trailer) expect_fast_loop_ran(r.fast);
        }
        c.write(all_out, all_tokens);
    }
    expect_good(all_out.finish(), pack::expand_tokens(all_tokens));
}

TEST(FastDecode, MatchesOfEveryDistanceClassAndEveryShortOverlap) {
    // A window of random bytes, then matches of every length class at the first, a middle and
    // the last distance of every class, and overlapping ones at distances 0..9 of every length.
    std::mt19937 rng(13);
    std::vector<Token> tokens = literals(random_bytes(WINDOW, 14));
    const std::vector<int> lengths = {3, 4, 5, 6, 7, 8, 9, 10, 11, 15, 16, 17, 23, 24, 25, 31, 32, 33, 100, 255, 256};
    for (int c = 0; c <= 15; ++c) {
        std::uint32_t first = c == 0 ? 0 : 1u << (c - 1);
        std::uint32_t last = std::min<std::uint32_t>(c == 0 ? 0 : (2u << (c - 1)) - 1, pack::MAX_DISTANCE);
        for (std::uint32_t d : {first, (first + last) / 2, last})
            for (int length : lengths) {
                tokens.push_back(Token::match(length, static_cast<std::uint16_t>(d)));
                if (rng() % 2 == 0) tokens.push_back(Token::literal(static_cast<std::uint8_t>(rng())));
            }
    }
    for (int d = 0; d <= 9; ++d)
        for (int length = 3; length <= 256; ++length) {
            tokens.push_back(Token::match(length, static_cast<std::uint16_t>(d)));
            tokens.push_back(Token::literal(static_cast<std::uint8_t>(rng())));
        }
    Bytes data = pack::expand_tokens(tokens);
    expect_good(pack::encode_tokens(tokens), data);
    expect_good(pack::encode_tokens(tokens, 1000), data);
}

TEST(FastDecode, MatchesAroundTheWindowEndAndSourcesInThePreviousLap) {
    // A match of each length and distance at window positions just before the window's end,
    // where the fast loop stops, and just after it, where the source begins in the previous
    // lap and may run on into this one; ordinary data after it.
    struct Case {
        std::size_t at;  // bytes before the match
        int length;
        std::uint16_t distance;
    };
    std::vector<Case> cases;
    for (std::size_t at :
         {WINDOW - 300, WINDOW - 259, WINDOW - 258, WINDOW - 257, WINDOW - 256, WINDOW - 3, WINDOW - 1})
        for (int length : {3, 8, 200, 256}) cases.push_back({at, length, 10});
    const std::size_t far = pack::MAX_DISTANCE;
    for (std::size_t after : {0, 1, 7, 8, 100, 255, 256, 300})
        for (int length : {3, 8, 9, 100, 256})
            // The source runs on into this lap after 0 to 255 bytes, among them just before the
            // match's end (two, one or no bytes left).
            for (std::size_t d : {after, after + 1, after + 3, after + 7, after + 8, after + 200, after + 255,
                                  after + length - 3, after + length - 2, after + length - 1, far - 8, far - 1, far})
                cases.push_back({WINDOW + after, length, static_cast<std::uint16_t>(std::min(d, far))});
    std::mt19937 rng(15);
    const std::vector<Token> tail = random_tokens(rng, 2000);
    for (const Case& c : cases) {
        SCOPED_TRACE("match of " + std::to_string(c.length) + " at " + std::to_string(c.at) + ", distance " +
                     std::to_string(c.distance));
        std::vector<Token> tokens = literals(random_bytes(c.at, static_cast<std::uint32_t>(c.at)));
        tokens.push_back(Token::match(c.length, c.distance));
        // A match a whole window back reads the previous lap's bytes just past the one above:
        // they must not have been touched.
        if (c.at >= WINDOW) tokens.push_back(Token::match(16, pack::MAX_DISTANCE));
        // The tail's matches reach back into the random bytes at most.
        tokens.insert(tokens.end(), tail.begin(), tail.end());
        expect_good(pack::encode_tokens(tokens), pack::expand_tokens(tokens));
    }
}

TEST(FastDecode, EntriesOfTwoGibibytesAndMoreDecodeInFull) {
    // 2^31 + 1000 bytes of one value: a literal, then matches one byte back, in blocks whose
    // codes take few bits. Sizes from 2^31 on are decoded like any other, on both paths.
    const std::uint64_t size = (std::uint64_t{1} << 31) + 1000;
    std::vector<Token> tokens = {Token::literal(7)};
    for (std::uint64_t made = 1; made < size;) {
        const int length = static_cast<int>(std::min<std::uint64_t>(256, size - made));
        tokens.push_back(length >= 3 ? Token::match(length, 0) : Token::literal(7));
        made += length >= 3 ? static_cast<std::uint64_t>(length) : 1;
    }
    Job job = job_of(pack::encode_tokens(tokens), size);
    job.test_only = true;
    job.poll_budget = 1000000;
    Both r = run_both(job);
    EXPECT_EQ(r.fast.status, 0);
    expect_fast_loop_ran(r.fast);
    // The CRC of size bytes of 7.
    std::vector<std::uint8_t> sevens(65536, 7);
    crc_start();
    for (std::uint64_t done = 0; done < size;) {
        const auto n = static_cast<std::uint16_t>(std::min<std::uint64_t>(sevens.size() - 1, size - done));
        crc_update(sevens.data(), n);
        done += n;
    }
    EXPECT_EQ(r.fast.crc, crc_register);
}

TEST(FastDecode, EntrySizesThatEndAnywhere) {
    // The entry ends where its size says: inside a match (the match is still stored whole),
    // after the data (zero bits decode on), at nothing.
    std::mt19937 rng(16);
    std::vector<Token> tokens = random_tokens(rng, 30000);
    Bytes packed = encode_randomly(rng, tokens);
    const std::uint32_t size = static_cast<std::uint32_t>(pack::expand_tokens(tokens).size());
    std::vector<std::uint32_t> sizes = {0, 1, 2, 3, 255, 256, 257, size / 2};
    for (std::uint32_t k = 0; k <= 300; k += 7) sizes.push_back(size - k);
    for (std::uint32_t k : {1u, 2u, 100u, 30000u, 200000u}) sizes.push_back(size + k);
    for (std::uint32_t s : sizes) {
        SCOPED_TRACE("size " + std::to_string(s));
        Job job = job_of(packed, s);
        Both r = run_both(job);
        EXPECT_EQ(r.fast.status, 0);
    }
    // Sizes around 2^31 and the largest: zero bits decode until the run is cut off after 40
    // windows.
    for (std::uint32_t s : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE("size " + std::to_string(s));
        Job job = job_of(packed, s);
        job.poll_budget = 40;
        EXPECT_EQ(run_both(job).fast.status, MEMORY_RUN_CUT_OFF);
    }
}

// packed run on both paths with no read bringing more than limit bytes; the fast path must
// end well with data.
Both run_with_short_reads(const Bytes& packed, const Bytes& data, std::uint16_t limit) {
    Job job = job_of(packed, data.size());
    job.read_limit = limit;
    Both r = run_both(job);
    EXPECT_EQ(r.fast.status, 0);
    EXPECT_TRUE(r.fast.output == data);
    return r;
}

TEST(FastDecode, ShortReadsLeaveTheFastLoopLittleInput) {
    // A host that brings fewer bytes than asked: the input buffer holds from one byte to a
    // whole chunk, and the fast loop may only use whole words of it.
    std::mt19937 rng(17);
    std::vector<Token> tokens = random_tokens(rng, 40000);
    Bytes packed = encode_randomly(rng, tokens);
    Bytes data = pack::expand_tokens(tokens);
    for (std::uint16_t limit : {1, 7, 8, 9, 15, 16, 17, 100, 1000, 4097, 8191}) {
        SCOPED_TRACE("reads of at most " + std::to_string(limit));
        Both r = run_with_short_reads(packed, data, limit);
        if (limit >= 24) expect_fast_loop_ran(r.fast);
    }
}

TEST(FastDecode, RoundsOfTheMostBitsAtTheEndsOfShortReads) {
    // Matches of 46 bits each (a 16-bit symbol code, a 16-bit distance code, 14 extra bits),
    // with reads of every small size: the fast loop's rounds come as close to the end of the
    // valid input as they can, and must take no byte the careful path would not have.
    std::mt19937 rng(31);
    std::vector<Token> tokens = literals(random_bytes(WINDOW, 32));
    BitWriter out;
    pack::write_block(out, tokens);
    std::vector<std::uint8_t> symbol_lengths(SYMBOL_CODE_COUNT, 0);
    for (int i = 0; i < 15; ++i) symbol_lengths['a' + i] = static_cast<std::uint8_t>(1 + i);
    symbol_lengths[256] = symbol_lengths[257] = 16;
    std::vector<std::uint8_t> distance_lengths(DISTANCE_CODE_COUNT, 0);
    for (int c = 0; c < 15; ++c) distance_lengths[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(1 + c);
    distance_lengths[15] = distance_lengths[16] = 16;
    std::vector<Token> deep;
    for (int i = 0; i < 4000; ++i) {
        if (rng() % 16 == 0) deep.push_back(Token::literal(static_cast<std::uint8_t>('a' + rng() % 15)));
        deep.push_back(
            Token::match(3 + static_cast<int>(rng() % 2), static_cast<std::uint16_t>(16384 + rng() % 10239)));
    }
    pack::write_block(out, deep, {.symbol_lengths = symbol_lengths, .distance_lengths = distance_lengths});
    tokens.insert(tokens.end(), deep.begin(), deep.end());
    const Bytes packed = out.finish();
    const Bytes data = pack::expand_tokens(tokens);
    for (std::uint16_t limit = 8; limit <= 72; ++limit) {
        SCOPED_TRACE("reads of at most " + std::to_string(limit));
        Both r = run_with_short_reads(packed, data, limit);
        // Reads of 8 bytes leave 7 untaken once the careful path has taken one: too few for a
        // word. Reads of 24 leave room for some rounds.
        if (limit <= 8) {
            EXPECT_EQ(r.fast.fast_symbols, 0u);
        }
        if (limit >= 24) expect_fast_loop_ran(r.fast);
    }
    expect_good(packed, data);
}

TEST(FastDecode, EntriesOneAfterAnotherBetweenOtherBytes) {
    // Three entries in one run after 77 bytes of something else and before more: each starts
    // where the last one's data ends, with the window and the input buffer as it left them.
    std::mt19937 rng(18);
    Job job;
    job.file = random_bytes(77, 1);
    job.offset = 77;
    Bytes expected;
    for (int i = 0; i < 3; ++i) {
        std::vector<Token> tokens = random_tokens(rng, 5000 + 20000 * static_cast<std::size_t>(i));
        Bytes packed = encode_randomly(rng, tokens);
        Bytes data = pack::expand_tokens(tokens);
        job.file.insert(job.file.end(), packed.begin(), packed.end());
        job.entries.push_back({static_cast<std::uint32_t>(packed.size()), static_cast<std::uint32_t>(data.size())});
        expected.insert(expected.end(), data.begin(), data.end());
    }
    Bytes after = random_bytes(5000, 2);
    job.file.insert(job.file.end(), after.begin(), after.end());
    Both r = run_both(job);
    EXPECT_EQ(r.fast.status, 0);
    EXPECT_TRUE(r.fast.output == expected);
    expect_fast_loop_ran(r.fast);
}

TEST(FastDecode, CompressorOutputAtEveryLevel) {
    const Bytes text = text_bytes(300000, 19);
    const Bytes binary = binary_bytes(300000, 20);
    const Bytes sparse = sparse_bytes(100000, 21);
    for (int level = pack::MIN_LEVEL; level <= pack::MAX_LEVEL; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        for (const Bytes* data : {&text, &binary, &sparse}) expect_good(pack::compress(*data, level), *data);
    }
}

// ---------------------------------------------------------------------------------------------
// Bad and damaged streams

// The bits of bytes, most significant first, and back.
std::string bits_of(const Bytes& bytes) {
    std::string out;
    for (std::uint8_t b : bytes)
        for (int i = 7; i >= 0; --i) out += (b >> i & 1) != 0 ? '1' : '0';
    return out;
}

Bytes bytes_of_bits(const std::string& bits) {
    Bytes out((bits.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1') out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | 0x80 >> (i % 8));
    return out;
}

std::string bit_string(std::uint32_t value, int count) {
    std::string out;
    for (int i = count - 1; i >= 0; --i) out += (value >> i & 1) != 0 ? '1' : '0';
    return out;
}

TEST(FastDecode, DistancesBeyondTheWindowAreFatalAtTheSameSymbol) {
    // Block one: literals. Block two: symbols of all kinds, then a match of class 15 under a
    // distance code in which classes 15 and 16 have the two 5-bit codes (11110, 11111), whose
    // distance bits are rewritten, then four literals 'x' (so that the block goes on behind
    // it). Then more blocks, so that input lies behind.
    std::mt19937 rng(22);
    const std::vector<Token> first = literals(random_bytes(3000, 23));
    // Short matches only: the window stays far from its end, the input inside one read.
    std::vector<Token> second;
    for (int i = 0; i < 500; ++i)
        second.push_back(rng() % 3 == 0
                             ? Token::match(3 + static_cast<int>(rng() % 28), static_cast<std::uint16_t>(rng() % 2000))
                             : Token::literal(static_cast<std::uint8_t>(rng())));
    const std::size_t bad_at = second.size();
    second.push_back(Token::match(40, 16384));
    const std::vector<Token> x4(4, Token::literal('x'));
    second.insert(second.end(), x4.begin(), x4.end());
    pack::TokenCounts counts;
    counts.add(second);
    const std::vector<std::uint8_t> symbol_lengths = pack::code_lengths(counts.symbols, pack::MAX_CODE_LENGTH);
    std::vector<std::uint8_t> distance_lengths(DISTANCE_CODE_COUNT, 4);
    distance_lengths[15] = distance_lengths[16] = 5;
    BitWriter out;
    pack::write_block(out, first);
    pack::write_block(out, second, {.symbol_lengths = symbol_lengths, .distance_lengths = distance_lengths});
    const std::size_t second_end = out.bit_count();
    pack::write_block(out, literals(random_bytes(2000, 24)));
    const std::string bits = bits_of(out.finish());
    const std::size_t distance_at = second_end - 4 * symbol_lengths['x'] - 5 - 14;
    ASSERT_EQ(bits.substr(distance_at, 19), "11110" + bit_string(0, 14));

    struct Case {
        const char* name;
        std::string distance_bits;
        bool bad;
    };
    const Case cases[] = {
        {"class 15, the last distance in the window", "11110" + bit_string(pack::MAX_DISTANCE - 16384, 14), false},
        {"class 15, the first distance past the window", "11110" + bit_string(pack::WINDOW_SIZE - 16384, 14), true},
        {"class 15, the last distance of the class", "11110" + bit_string(16383, 14), true},
        {"class 16", "11111" + bit_string(0x5A5A, 15), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string damaged = bits;
        damaged.replace(distance_at, 19, c.distance_bits);
        Bytes packed = bytes_of_bits(damaged);
        Both r = run_both(job_of(packed, 10000000));
        EXPECT_EQ(r.fast.status, c.bad ? 2 : 0);
        if (c.bad) {
            // The careful path takes the first symbol of each block (with its header) and the
            // last two of the first block; the fast loop takes the others up to the bad match,
            // that one included.
            EXPECT_EQ(r.fast.fast_symbols, FAST_PATHS ? first.size() - 3 + bad_at : 0);
            EXPECT_EQ(r.fast.block_remaining, x4.size());
            EXPECT_EQ(r.fast.output.size(), 0u);
        }
    }
}

// Good streams of several kinds, to be damaged, and the sizes of their data.
struct Stream {
    std::string name;
    Bytes packed;
    std::uint32_t size;
};

std::vector<Stream> streams_to_damage() {
    std::mt19937 rng(25);
    std::vector<Token> tokens = random_tokens(rng, 20000);
    const Bytes text = text_bytes(60000, 26);
    const Bytes binary = binary_bytes(60000, 27);
    auto size_of = [](const Bytes& data) { return static_cast<std::uint32_t>(data.size()); };
    return {
        {"text at level 9", pack::compress(text, 9), size_of(text)},
        {"binary at level 6", pack::compress(binary, 6), size_of(binary)},
        {"random tokens in random blocks", encode_randomly(rng, tokens), size_of(pack::expand_tokens(tokens))},
    };
}

TEST(FastDecode, BitFlipsDecodeTheSameOnBothPaths) {
    std::mt19937 rng(28);
    int fatal = 0;
    int finished = 0;
    for (const auto& [name, packed, size] : streams_to_damage()) {
        SCOPED_TRACE(name);
        for (int round = 0; round < 150; ++round) {
            Bytes damaged = packed;
            int flips = round % 3 == 0 ? 1 + static_cast<int>(rng() % 8) : 1;
            std::string where;
            for (int i = 0; i < flips; ++i) {
                std::size_t bit = round < 50 ? rng() % 2048 : rng() % (damaged.size() * 8);  // headers often
                damaged[bit / 8] = static_cast<std::uint8_t>(damaged[bit / 8] ^ 0x80 >> (bit % 8));
                where += ' ';
                where += std::to_string(bit);
            }
            SCOPED_TRACE("bits flipped:" + where);
            Both r = run_both(job_of(damaged, size));
            (r.fast.status == 2 ? fatal : finished) += 1;
            ASSERT_TRUE(r.fast.status == 0 || r.fast.status == 2) << r.fast.status;
        }
    }
    // Damage of both outcomes was seen.
    EXPECT_GT(fatal, 20);
    EXPECT_GT(finished, 20);
}

TEST(FastDecode, DataCutShortAndSizesThatLieDecodeTheSameOnBothPaths) {
    for (const auto& [name, packed, size] : streams_to_damage()) {
        SCOPED_TRACE(name);
        const std::uint32_t claimed = static_cast<std::uint32_t>(packed.size());
        // The file ends inside the entry's data (reads bring nothing from there on).
        for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9},
                                packed.size() / 3, packed.size() / 2 + 3, packed.size() - 9, packed.size() - 1}) {
            SCOPED_TRACE("file cut at " + std::to_string(cut));
            Job job;
            job.file.assign(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(cut));
            job.entries = {{claimed, size}};
            Both r = run_both(job);
            EXPECT_TRUE(r.fast.status == 0 || r.fast.status == 2) << r.fast.status;
        }
        // The header claims less or more data than there is; what follows is other bytes.
        for (std::uint32_t compressed : {claimed / 2, claimed - 8, claimed - 1, claimed + 1, claimed + 100}) {
            SCOPED_TRACE("compressed size " + std::to_string(compressed));
            Job job = job_of(packed, size);
            job.entries[0].compressed = compressed;
            Bytes more = random_bytes(200, compressed);
            job.file.insert(job.file.end(), more.begin(), more.end());
            Both r = run_both(job);
            EXPECT_TRUE(r.fast.status == 0 || r.fast.status == 2) << r.fast.status;
        }
    }
}

TEST(FastDecode, RandomBytesDecodeTheSameOnBothPaths) {
    // Mostly refused at a header, now and then decoded for a while: whatever happens, on both
    // paths alike.
    std::mt19937 rng(29);
    for (int round = 0; round < 300; ++round) {
        Bytes junk = random_bytes(16 + rng() % 3000, static_cast<std::uint32_t>(rng()));
        // A plausible block start now and then: a size, and single-symbol bit-length codes.
        if (round % 2 == 0) junk[2] = static_cast<std::uint8_t>(junk[2] & 0x07);
        Both r = run_both(job_of(junk, 1 + rng() % 100000));
        ASSERT_TRUE(r.fast.status == 0 || r.fast.status == 2) << "round " << round;
    }
}

}  // namespace
}  // namespace vez::test
