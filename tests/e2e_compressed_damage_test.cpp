// Damaged compressed entries through the real stub: every bad stream ends in " Data error!",
// "Bad file data" or "Can't read file!  Damaged file?", exactly as printed, with nothing left
// of a file that was not carried through, and never a crash.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <random>

#include "archive_writer.h"
#include "compressor.h"
#include "crc32.h"
#include "encoder.h"
#include "sfx_run.h"

namespace vez::test {
namespace {

using pack::BitWriter;
using pack::Bytes;
using pack::Token;

constexpr std::size_t WINDOW = 26624;
const std::string BAD_FILE_DATA = "Bad file data";
const std::string CANT_READ = "Can't read file!  Damaged file?";

// "Extracting ", the name, its filler, a blank and the dots: the line as far as the data goes.
std::string entry_start(const std::string& name, int dots) {
    std::string line = entry_line(name, dots);
    return line.substr(0, line.size() - std::string(" OK\n").size());
}

Bytes text_bytes(std::size_t size, std::uint32_t seed) {
    static const char* const words[] = {"entry", "window", "code", "block", "length", "the", "of", "a"};
    std::mt19937 rng(seed);
    std::string out;
    while (out.size() < size) out += std::string(words[rng() % 8]) + (rng() % 9 == 0 ? "\r\n" : " ");
    out.resize(size);
    return bytes_of(out);
}

pack::Header compressed_header(const std::string& name, std::size_t size, std::uint32_t crc, std::size_t packed) {
    pack::Header h;
    h.method = pack::METHOD_COMPRESSED;
    h.name = name;
    h.uncompressed_size = static_cast<std::uint32_t>(size);
    h.compressed_size = static_cast<std::uint32_t>(packed);
    h.file_crc = crc;
    return h;
}

const Bytes NEXT_DATA = bytes_of("the entry after the damaged one\n");

// An archive of the damaged entry "DAMAGED" (said to decode to data) and a good stored entry
// "NEXT" behind it, run in a fresh directory.
struct DamagedRun {
    RunResult run;
    bool damaged_left;  // a file DAMAGED remains
    Bytes damaged;      // what it holds
    Bytes next;         // what NEXT holds, if it was written
};

DamagedRun run_damaged(const Bytes& packed, const Bytes& data, const std::vector<std::string>& arguments = {}) {
    pack::ArchiveWriter writer;
    writer.add_raw(compressed_header("DAMAGED", data.size(), pack::crc32(data), packed.size()), packed);
    writer.add_file("NEXT", NEXT_DATA);
    TempDir dir;
    auto sfx = dir / "sfx";
    write_sfx(sfx, writer.finish());
    std::filesystem::create_directory(dir / "out");
    DamagedRun result;
    result.run = run_program(sfx, arguments, dir / "out");
    result.damaged_left = std::filesystem::exists(dir / "out" / "DAMAGED");
    if (result.damaged_left) result.damaged = pack::read_file((dir / "out" / "DAMAGED").string());
    if (std::filesystem::exists(dir / "out" / "NEXT")) result.next = pack::read_file((dir / "out" / "NEXT").string());
    return result;
}

std::string head(const std::filesystem::path& program) { return banner() + processing_line(program); }

// output ends with the start of name's line, up to max_dots dots, and then tail.
bool ends_with_entry_then(const std::string& output, const std::string& name, const std::string& tail, int max_dots) {
    for (int dots = 0; dots <= max_dots; ++dots)
        if (output.ends_with(entry_start(name, dots) + tail)) return true;
    return false;
}

// The run stopped inside DAMAGED with message: partial output removed, NEXT never reached.
void expect_fatal(const DamagedRun& r, const std::string& message, int max_dots = 0) {
    EXPECT_EQ(r.run.signal, 0);
    EXPECT_EQ(r.run.status, 2);
    EXPECT_TRUE(ends_with_entry_then(r.run.output, "DAMAGED", fatal_text(message), max_dots)) << r.run.output;
    EXPECT_EQ(r.run.output.find("NEXT"), std::string::npos);
    EXPECT_FALSE(r.damaged_left);
    EXPECT_EQ(r.run.errors, "");
}

// DAMAGED decoded to the wrong bytes: reported, kept, and NEXT read from where its header is.
void expect_data_error(const DamagedRun& r, int dots = 0) {
    EXPECT_EQ(r.run.signal, 0);
    EXPECT_EQ(r.run.status, 2);
    std::string tail = entry_line("DAMAGED", dots, false) + entry_line("NEXT", 1) + summary(2) + FOUND_ERRORS;
    EXPECT_TRUE(r.run.output.ends_with(tail)) << r.run.output;
    EXPECT_TRUE(r.damaged_left);
    EXPECT_TRUE(r.next == NEXT_DATA);
    EXPECT_EQ(r.run.errors, "");
}

// ---------------------------------------------------------------------------------------------
// Block headers written by hand

void bitlen_single(BitWriter& w, int symbol) {
    w.put(0, 5);
    w.put(static_cast<std::uint32_t>(symbol), 5);
}

// A bit-length code whose only symbol is 3 (length 1), then symbol lengths 1 and 1: literals
// 0 and 1 with the codes 0 and 1.
void two_literal_codes(BitWriter& w) {
    bitlen_single(w, 3);
    w.put(2, 9);
}

void distance_single(BitWriter& w, int cls) {
    w.put(0, 5);
    w.put(static_cast<std::uint32_t>(cls), 5);
}

struct HeaderCase {
    const char* name;
    std::function<void(BitWriter&)> write;  // after the 16-bit block size
};

TEST(CompressedDamage, BlockHeadersOutsideTheFormatAreBadFileData) {
    std::vector<HeaderCase> cases = {
        {"bit-length count 20", [](BitWriter& w) { w.put(20, 5); }},
        {"bit-length count 31", [](BitWriter& w) { w.put(31, 5); }},
        {"bit-length single symbol 19", [](BitWriter& w) { bitlen_single(w, 19); }},
        {"bit-length single symbol 31", [](BitWriter& w) { bitlen_single(w, 31); }},
        {"bit-length lengths all 0",
         [](BitWriter& w) {
             w.put(3, 5);
             for (int i = 0; i < 3; ++i) pack::write_small_length(w, 0);
             w.put(0, 2);
         }},
        {"bit-length lengths 1, 1, 1 (over-full)",
         [](BitWriter& w) {
             w.put(3, 5);
             for (int i = 0; i < 3; ++i) pack::write_small_length(w, 1);
             w.put(0, 2);
         }},
        {"bit-length length 1 alone (incomplete)",
         [](BitWriter& w) {
             w.put(1, 5);
             pack::write_small_length(w, 1);
         }},
        {"bit-length length 17",
         [](BitWriter& w) {
             w.put(2, 5);
             pack::write_small_length(w, 1);
             pack::write_small_length(w, 17);
         }},
        {"bit-length length 20",
         [](BitWriter& w) {
             w.put(1, 5);
             pack::write_small_length(w, 20);
         }},
        {"symbol-length count 511",
         [](BitWriter& w) {
             bitlen_single(w, 3);
             w.put(511, 9);
         }},
        {"symbol single symbol 510",
         [](BitWriter& w) {
             bitlen_single(w, 0);
             w.put(0, 9);
             w.put(510, 9);
         }},
        {"symbol single symbol 511",
         [](BitWriter& w) {
             bitlen_single(w, 0);
             w.put(0, 9);
             w.put(511, 9);
         }},
        {"symbol lengths incomplete",
         [](BitWriter& w) {
             bitlen_single(w, 3);
             w.put(1, 9);
         }},
        {"symbol lengths over-full (four of 1 bit)",
         [](BitWriter& w) {
             bitlen_single(w, 3);
             w.put(4, 9);
         }},
        {"symbol lengths all 0",
         [](BitWriter& w) {
             bitlen_single(w, 0);
             w.put(5, 9);
         }},
        {"distance count 18",
         [](BitWriter& w) {
             two_literal_codes(w);
             w.put(18, 5);
         }},
        {"distance single class 17",
         [](BitWriter& w) {
             two_literal_codes(w);
             distance_single(w, 17);
         }},
        {"distance single class 31",
         [](BitWriter& w) {
             two_literal_codes(w);
             distance_single(w, 31);
         }},
        {"distance lengths incomplete",
         [](BitWriter& w) {
             two_literal_codes(w);
             w.put(1, 5);
             pack::write_small_length(w, 1);
         }},
        {"distance length 18",
         [](BitWriter& w) {
             two_literal_codes(w);
             w.put(2, 5);
             pack::write_small_length(w, 1);
             pack::write_small_length(w, 18);
         }},
        {"distance value 26624",
         [](BitWriter& w) {
             bitlen_single(w, 0);
             w.put(0, 9);
             w.put(256, 9);  // every symbol a match of 3 bytes
             distance_single(w, 15);
             w.put(26624 - 16384, 14);
         }},
        {"distance value 65535",
         [](BitWriter& w) {
             bitlen_single(w, 0);
             w.put(0, 9);
             w.put(509, 9);
             distance_single(w, 16);
             w.put(0x7FFF, 15);
         }},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        BitWriter w;
        w.put(100, 16);
        c.write(w);
        w.put(0, 32);  // a few symbol bits, which the decoder must not get to
        expect_fatal(run_damaged(w.finish(), Bytes(100, 0)), BAD_FILE_DATA);
    }
}

// A test run meets the same errors and leaves nothing behind.
TEST(CompressedDamage, TestRunsReportTheSameAndWriteNothing) {
    BitWriter bad;
    bad.put(100, 16);
    bitlen_single(bad, 3);
    bad.put(511, 9);
    DamagedRun fatal = run_damaged(bad.finish(), Bytes(100, 0), {"-t"});
    EXPECT_EQ(fatal.run.status, 2);
    EXPECT_TRUE(fatal.run.output.ends_with(entry_start("DAMAGED", 0) + fatal_text(BAD_FILE_DATA)));
    EXPECT_FALSE(fatal.damaged_left);

    Bytes data = text_bytes(30000, 13);
    Bytes packed = pack::compress(data, 6);
    packed[packed.size() / 2] ^= 0x10;
    DamagedRun wrong = run_damaged(packed, data, {"-t"});
    EXPECT_EQ(wrong.run.status, 2);
    // An error in the middle of the data either stops the run or shows in the CRC.
    bool as_fatal = ends_with_entry_then(wrong.run.output, "DAMAGED", fatal_text(BAD_FILE_DATA), 1);
    bool as_data_error =
        wrong.run.output.ends_with(entry_line("DAMAGED", 1, false) + entry_line("NEXT", 1) + summary(2) + FOUND_ERRORS);
    EXPECT_TRUE(as_fatal || as_data_error) << wrong.run.output;
    EXPECT_FALSE(wrong.damaged_left);
    EXPECT_TRUE(wrong.next.empty());
}

TEST(CompressedDamage, AZeroRunPastTheLastSymbolStopsThereAndTheCodeStands) {
    // Bit-length code: symbol 2 (runs of 20..531) and symbol 3 (length 1), one bit each. The
    // symbol lengths: 1, 1, then a run of 531 zeros from position 2 that is cut at 510.
    Bytes data(3000);
    std::mt19937 rng(7);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng() & 1);
    BitWriter w;
    w.put(static_cast<std::uint32_t>(data.size()), 16);
    w.put(4, 5);
    for (int l : {0, 0, 1}) pack::write_small_length(w, l);
    w.put(0, 2);
    pack::write_small_length(w, 1);
    w.put(510, 9);
    w.put(1, 1);  // symbol 0: length 1
    w.put(1, 1);  // symbol 1: length 1
    w.put(0, 1);  // 20 + 511 zeros
    w.put(511, 9);
    distance_single(w, 0);
    for (std::uint8_t b : data) w.put(b, 1);
    DamagedRun r = run_damaged(w.finish(), data);
    EXPECT_EQ(r.run.status, 0);
    EXPECT_TRUE(r.run.output.ends_with(entry_line("DAMAGED", 0) + entry_line("NEXT", 1) + summary(2))) << r.run.output;
}

TEST(CompressedDamage, ABrokenBlockHeaderCountsOnlyWhenASymbolIsNeeded) {
    // The second block's header is read only when a symbol is needed: a broken one after the
    // entry's last symbol is never seen, one before it is.
    Bytes data(10, 'z');
    BitWriter good;
    pack::write_block(good, std::vector<Token>(10, Token::literal('z')));
    BitWriter broken = good;
    broken.put(1, 16);
    broken.put(31, 5);
    Bytes stream = broken.finish();
    DamagedRun unread = run_damaged(stream, data);
    EXPECT_EQ(unread.run.status, 0) << unread.run.output;
    Bytes longer = data;
    longer.push_back('z');
    expect_fatal(run_damaged(stream, longer), BAD_FILE_DATA);
}

// ---------------------------------------------------------------------------------------------
// Damage to a real compressed stream

// A flipped bit may also change nothing that counts (the high bits of a block size larger
// than the entry needs, the padding after the last bit): then the entry is exactly right.
TEST(CompressedDamage, EveryFlippedBitEndsInADataErrorBadFileDataOrTheRightBytes) {
    Bytes data = text_bytes(20000, 9);
    Bytes packed = pack::compress(data, 6);
    // Within one input chunk, so the stub always reads the whole entry and NEXT follows.
    ASSERT_LE(packed.size(), 8192u);
    std::vector<std::size_t> bits;
    for (std::size_t b = 0; b < 128; ++b) bits.push_back(b);  // the block header, bit by bit
    for (std::size_t b = 128; b < packed.size() * 8; b += 331) bits.push_back(b);
    int fatal = 0;
    int errors = 0;
    int unchanged = 0;
    for (std::size_t bit : bits) {
        SCOPED_TRACE("bit " + std::to_string(bit));
        Bytes damaged = packed;
        damaged[bit / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
        DamagedRun r = run_damaged(damaged, data);
        if (r.run.output.ends_with(fatal_text(BAD_FILE_DATA))) {
            expect_fatal(r, BAD_FILE_DATA);
            ++fatal;
        } else if (r.run.status == 0) {
            EXPECT_TRUE(r.run.output.ends_with(entry_line("DAMAGED", 0) + entry_line("NEXT", 1) + summary(2)));
            EXPECT_TRUE(r.damaged == data);
            ++unchanged;
        } else {
            expect_data_error(r);
            ++errors;
        }
    }
    EXPECT_GT(fatal, 0);
    EXPECT_GT(errors, 0);
    EXPECT_LT(unchanged, 20);  // the block size's upper bits and the padding, no more
}

TEST(CompressedDamage, DataCutShortReadsAsZeroBitsToTheEntrysEnd) {
    Bytes data = text_bytes(60000, 10);
    Bytes packed = pack::compress(data, 6);
    for (std::size_t keep : {std::size_t{1}, std::size_t{2}, packed.size() / 2, packed.size() - 2, packed.size() - 1}) {
        SCOPED_TRACE("kept " + std::to_string(keep));
        DamagedRun r = run_damaged(Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(keep)), data);
        // Cut bytes that were all zero bits come back as they were.
        if (std::all_of(packed.begin() + static_cast<std::ptrdiff_t>(keep), packed.end(),
                        [](std::uint8_t b) { return b == 0; })) {
            EXPECT_EQ(r.run.status, 0);
            EXPECT_TRUE(r.damaged == data);
        } else if (r.run.output.ends_with(fatal_text(BAD_FILE_DATA)))
            expect_fatal(r, BAD_FILE_DATA, static_cast<int>(data.size() / WINDOW));
        else
            expect_data_error(r, static_cast<int>(data.size() / WINDOW));
    }
    // With nothing kept the stream is all zero bits: one block of 65536 zero bytes after
    // another (every code in its single-symbol form), which is wrong data, not bad data.
    expect_data_error(run_damaged({}, data), static_cast<int>(data.size() / WINDOW));
}

TEST(CompressedDamage, AnArchiveFileEndingInsideTheDataIsReportedNotFollowed) {
    Bytes data = text_bytes(40000, 11);
    Bytes packed = pack::compress(data, 6);
    pack::ArchiveWriter writer;
    writer.add_raw(compressed_header("CUT", data.size(), pack::crc32(data), packed.size()), packed);
    Bytes archive = writer.finish();
    archive.resize(archive.size() - 4 - packed.size() / 2);  // no end header, half the data
    TempDir dir;
    auto sfx = dir / "sfx";
    write_sfx(sfx, archive);
    RunResult run = run_program(sfx, {}, dir.path());
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 2);
    // Either the decoder meets bad lengths in what the reads bring, or it decodes wrong bytes
    // and the next header cannot be read.
    int dots = static_cast<int>(data.size() / WINDOW);
    bool bad_data = ends_with_entry_then(run.output, "CUT", fatal_text(BAD_FILE_DATA), dots);
    bool cut = run.output.ends_with(entry_line("CUT", dots, false) + fatal_text(CANT_READ));
    EXPECT_TRUE(run.output.starts_with(head(sfx) + "Extracting CUT "));
    EXPECT_TRUE(bad_data || cut) << run.output;
    EXPECT_EQ(std::filesystem::exists(dir / "CUT"), cut);
}

// The stub over system services that fail on request: each of the entry's chunk reads in
// turn fails, and the run ends on that entry's line with the read error.
TEST(CompressedDamage, AFailedReadOfTheDataIsFatal) {
    Bytes data(20000);
    std::mt19937 rng(12);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    Bytes packed = pack::compress(data, 6);
    ASSERT_GT(packed.size(), 2u * 8192);  // three chunk reads: 8192, 8192 and the rest
    ASSERT_LE(packed.size(), 3u * 8192);
    pack::ArchiveWriter writer;
    writer.add_raw(compressed_header("DAMAGED", data.size(), pack::crc32(data), packed.size()), packed);
    TempDir dir;
    auto sfx = dir / "sfx";
    pack::write_file(sfx.string(), pack::make_sfx(pack::read_file(VEZ_FAULT_STUB_PATH), writer.finish()), true);

    // The reads of a clean run, counted; the entry's are among the last ones (only the end
    // header's come after them).
    auto report = dir / "report";
    setenv("VEZ_FAULT_REPORT", report.c_str(), 1);
    RunResult clean = run_program(sfx, {}, dir.path());
    unsetenv("VEZ_FAULT_REPORT");
    ASSERT_EQ(clean.status, 0) << clean.output;
    std::filesystem::remove(dir / "DAMAGED");
    std::string counts = read_text(report);
    std::size_t at = counts.find("read ");
    ASSERT_NE(at, std::string::npos) << counts;
    int reads = std::stoi(counts.substr(at + 5));

    int data_reads = 0;
    for (int n = std::max(1, reads - 12); n <= reads; ++n) {
        std::string fault = "read:" + std::to_string(n);
        setenv("VEZ_FAULT", fault.c_str(), 1);
        RunResult run = run_program(sfx, {}, dir.path());
        unsetenv("VEZ_FAULT");
        EXPECT_EQ(run.signal, 0) << fault;
        EXPECT_EQ(run.status, 2) << fault;
        if (run.output.ends_with(entry_start("DAMAGED", 0) + fatal_text(CANT_READ))) {
            ++data_reads;
            EXPECT_FALSE(std::filesystem::exists(dir / "DAMAGED")) << fault;
        }
        std::filesystem::remove(dir / "DAMAGED");
    }
    EXPECT_EQ(data_reads, 3);
}

}  // namespace
}  // namespace vez::test
