// Compressed entries through the real stub process: the compressor's output at its levels,
// and token streams written in every rare form of the block format, must come back byte for
// byte with " OK" and one progress dot per full window.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "archive_writer.h"
#include "compressed_samples.h"
#include "compressor.h"
#include "crc32.h"
#include "encoder.h"
#include "sfx_run.h"

namespace vez::test {
namespace {

using pack::BitWriter;
using pack::BlockForms;
using pack::BlockReport;
using pack::Bytes;
using pack::Token;

// Runs an archive and expects every entry extracted " OK" with its exact bytes and its dots.
void expect_round_trip(const pack::ArchiveWriter& writer, const std::vector<Entry>& entries,
                       const std::vector<std::string>& arguments = {}) {
    TempDir dir;
    auto sfx = dir / "sfx";
    write_sfx(sfx, writer.finish());
    std::filesystem::create_directory(dir / "out");
    bool test_only = std::find(arguments.begin(), arguments.end(), "-t") != arguments.end();

    RunResult run = run_program(sfx, arguments, dir / "out");
    std::string expected = banner() + processing_line(sfx);
    for (const Entry& e : entries) expected += entry_line(e.name, static_cast<int>(e.data.size() / WINDOW));
    expected += summary(static_cast<int>(entries.size()));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.output, expected);
    EXPECT_EQ(run.errors, "");
    if (test_only) {
        EXPECT_TRUE(std::filesystem::is_empty(dir / "out"));
        return;
    }
    for (const Entry& e : entries) {
        Bytes got = pack::read_file((dir / "out" / e.name).string());
        EXPECT_TRUE(got == e.data) << e.name << ": " << got.size() << " bytes back of " << e.data.size();
    }
}

TEST(CompressedEndToEnd, SizesAroundTheWindowAndEveryKindOfData) {
    const std::vector<Entry> entries = {
        {"EMPTY", {}},
        {"ONE", {0x42}},
        {"T26623", text_bytes(WINDOW - 1, 1)},
        {"T26624", text_bytes(WINDOW, 2)},
        {"T26625", text_bytes(WINDOW + 1, 3)},
        {"B26624", binary_bytes(WINDOW, 4)},
        {"R26625", random_bytes(WINDOW + 1, 5)},
        {"Z26623", Bytes(WINDOW - 1, 0)},
        {"Z26625", Bytes(WINDOW + 1, 0)},
        {"TEXT4M", text_bytes(4 << 20, 6)},
        {"BIN3M", binary_bytes(3 << 20, 7)},
        {"RANDOM2M", random_bytes(2 << 20, 8)},
        {"ZEROS3M", Bytes(3 << 20, 0)},
    };
    pack::ArchiveWriter writer;
    for (const Entry& e : entries) writer.add_file(e.name, e.data, {.method = pack::METHOD_COMPRESSED});
    expect_round_trip(writer, entries);
    expect_round_trip(writer, entries, {"-t"});
}

TEST(CompressedEndToEnd, EveryLevelAndManyEntriesMixedWithStored) {
    Bytes mixed = text_bytes(150000, 11);
    Bytes binary = binary_bytes(90000, 12);
    mixed.insert(mixed.end(), binary.begin(), binary.end());
    std::vector<Entry> entries;
    pack::ArchiveWriter writer("levels\n");
    for (int level = pack::MIN_LEVEL; level <= pack::MAX_LEVEL; ++level) {
        entries.push_back({"LEVEL" + std::to_string(level), mixed});
        writer.add_file(entries.back().name, mixed, {.method = pack::METHOD_COMPRESSED, .level = level});
    }
    // Stored and compressed entries in turn: each compressed entry must leave the archive
    // exactly at the next header, whatever the window and the input buffer still hold.
    for (int i = 0; i < 40; ++i) {
        std::size_t size = static_cast<std::size_t>(i) * 1777 % 30000;
        Bytes data = i % 3 == 0 ? random_bytes(size, 100u + static_cast<std::uint32_t>(i))
                                : text_bytes(size, 200u + static_cast<std::uint32_t>(i));
        std::uint8_t method = i % 2 == 0 ? pack::METHOD_COMPRESSED : pack::METHOD_STORED;
        entries.push_back({"MIX" + std::to_string(i), data});
        writer.add_file(entries.back().name, data, {.method = method, .level = 1 + i % 9});
    }
    // Stored entries print a dot per started window; compressed ones per full window.
    TempDir dir;
    auto sfx = dir / "sfx";
    write_sfx(sfx, writer.finish());
    RunResult run = run_program(sfx, {}, dir.path());
    std::string expected = banner() + processing_line(sfx) + "levels\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::size_t size = entries[i].data.size();
        bool stored = i >= 9 && (i - 9) % 2 == 1;
        int dots = static_cast<int>(stored ? (size + WINDOW - 1) / WINDOW : size / WINDOW);
        expected += entry_line(entries[i].name, dots);
    }
    expected += summary(static_cast<int>(entries.size()));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, expected);
    for (const Entry& e : entries) EXPECT_TRUE(pack::read_file((dir / e.name).string()) == e.data) << e.name;
}

// Entries whose size stops the decoder before it starts: it still takes the first chunk of
// their data (and only that).
TEST(CompressedEndToEnd, SizesThatDecodeNothingStillTakeTheFirstChunk) {
    Bytes junk = random_bytes(100, 50);
    pack::ArchiveWriter writer;
    pack::Header empty = compressed_header("EMPTY", {}, junk);
    writer.add_raw(empty, junk);
    writer.add_file("NEXT", bytes_of("next\n"));
    Bytes long_junk(8193, 0);  // only 8192 bytes of it are read
    writer.add_raw(compressed_header("LONG", {}, long_junk), long_junk);
    writer.add_file("NEVER", bytes_of("never reached\n"));

    TempDir dir;
    auto sfx = dir / "sfx";
    write_sfx(sfx, writer.finish());
    RunResult run = run_program(sfx, {}, dir.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.output, banner() + processing_line(sfx) + entry_line("EMPTY", 0) + entry_line("NEXT", 1) +
                              entry_line("LONG", 0) + fatal_text("Bad archive header"));
    for (const char* name : {"EMPTY", "LONG"}) EXPECT_EQ(read_text(dir / name), "") << name;
    EXPECT_EQ(read_text(dir / "NEXT"), "next\n");
}

TEST(CompressedEndToEnd, EveryRareFormOfTheBlockFormat) {
    pack::ArchiveWriter writer;
    std::vector<Entry> entries;
    add_rare_forms(writer, entries);
    expect_round_trip(writer, entries);
}

TEST(CompressedEndToEnd, BlockCostIsExactlyWhatIsWritten) {
    std::vector<std::vector<Token>> samples;
    for (const FormCase& c : form_cases()) {
        BitWriter scratch;
        std::vector<Token> tokens;
        c.write(scratch, tokens);
        samples.push_back(tokens.size() > pack::MAX_BLOCK_TOKENS
                              ? std::vector<Token>(tokens.begin(), tokens.begin() + pack::MAX_BLOCK_TOKENS)
                              : tokens);
    }
    samples.push_back(pack::tokenize(random_bytes(5000, 40), 9));
    for (const auto& tokens : samples) {
        BitWriter out;
        out.put(1, 3);  // not byte-aligned at the start
        pack::write_block(out, tokens);
        EXPECT_EQ(out.bit_count() - 3, pack::block_cost_bits(tokens));
    }
}

}  // namespace
}  // namespace vez::test
