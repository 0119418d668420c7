// Damage sweeps: a small self-extracting file with stored, directory and compressed entries
// is cut at every offset of its archive, and has bits of its archive flipped (every bit of
// every header, every bit of every few data bytes), and every damaged file is run as a
// process, as a test run and as a normal run into a fresh directory. Each run must end with
// one of the stub's own endings and statuses, report " OK" only for exact bytes, leave no
// incomplete file and make nothing outside its target; damage outside compressed data
// (where unused padding bits may change) never passes for a clean run.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "crc32.h"
#include "sweep_support.h"

namespace vez::test {
namespace {

namespace fs = std::filesystem;

// Small enough that every offset can be cut within the time a test may take: 600 bytes of
// stored data (one progress mark) and a text of just over one window (one mark), which
// compresses to a few hundred bytes.
constexpr std::size_t STORED_SIZE = 600;
constexpr std::size_t TEXT_SIZE = 27000;
// Bits flipped in entry data: those of every DATA_BYTE_STRIDE-th byte.
constexpr std::size_t DATA_BYTE_STRIDE = 3;

class DamageSweep : public ::testing::Test {
protected:
    void SetUp() override {
        skip_leak_check_in_children();
        archive_ = sample_archive(contents_, STORED_SIZE, TEXT_SIZE);
        stub_ = stub_bytes();
        all_entries_ = contents_.directories;
        for (const auto& [name, bytes] : contents_.files) all_entries_.insert(name);
    }

    // Runs the stub with the damaged archive; returns the faults found.
    std::vector<std::string> run_damaged(const pack::Bytes& archive, bool test_run, bool damage_must_show,
                                         RunResult& result) {
        TempDir dir;
        pack::Bytes sfx = pack::make_sfx(stub_, archive);
        pack::write_file((dir / "sfx").string(), sfx, true);
        fs::create_directory(dir / "out");
        std::vector<std::string> arguments;
        if (test_run) arguments.push_back("-t");
        result = run_program(dir / "sfx", arguments, dir / "out");
        std::vector<std::string> faults = check_run(result, contents_, dir.path(), {"sfx"}, test_run);
        RunReport report = read_report(result.output);
        if (damage_must_show && result.status == 0 && report.ok == all_entries_)
            faults.push_back("the damage went unnoticed");
        return faults;
    }

    void truncate_everywhere(bool test_run) {
        int runs = 0;
        for (std::size_t length = 0; length < archive_.size(); length += SWEEP_STRIDE) {
            pack::Bytes cut(archive_.begin(), archive_.begin() + static_cast<std::ptrdiff_t>(length));
            RunResult result;
            std::vector<std::string> faults = run_damaged(cut, test_run, true, result);
            // The end-of-archive header is always gone: no run can end well.
            if (result.status != 2)
                faults.push_back("a cut archive ended with status " + std::to_string(result.status));
            ++runs;
            EXPECT_TRUE(faults.empty()) << "cut at " << length << ": " << ::testing::PrintToString(faults) << "\n"
                                        << describe(result);
        }
        std::cout << "archive of " << archive_.size() << " bytes, runs: " << runs << "\n";
    }

    void flip_every_bit(bool test_run) {
        int runs = 0;
        for (std::size_t position = 0; position < archive_.size() * 8; position += SWEEP_STRIDE) {
            pack::Bytes damaged = archive_;
            damaged[position / 8] ^= static_cast<std::uint8_t>(1u << (position % 8));
            RunResult result;
            std::vector<std::string> faults = run_damaged(damaged, test_run, false, result);
            ++runs;
            EXPECT_TRUE(faults.empty()) << "bit " << position % 8 << " of byte " << position / 8 << ": "
                                        << ::testing::PrintToString(faults) << "\n"
                                        << describe(result);
        }
        std::cout << "archive of " << archive_.size() << " bytes, runs: " << runs << "\n";
    }

    // The bit positions to flip: every bit outside entry data, every bit of every
    // DATA_BYTE_STRIDE-th byte inside it; half of them for each of two tests.
    std::vector<std::size_t> flip_positions(int half) const {
        std::vector<DataRegion> regions = data_regions(archive_);
        std::vector<std::size_t> bits;
        for (std::size_t byte = 0; byte < archive_.size(); ++byte) {
            bool in_data = std::any_of(regions.begin(), regions.end(),
                                       [&](const DataRegion& r) { return byte >= r.start && byte < r.end; });
            if (in_data && byte % DATA_BYTE_STRIDE != 0) continue;
            for (std::size_t bit = 0; bit < 8; ++bit)
                if (static_cast<int>((byte * 8 + bit) % 2) == half) bits.push_back(byte * 8 + bit);
        }
        return bits;
    }

    void flip_bits(bool test_run, int half) {
        std::vector<DataRegion> regions = data_regions(archive_);
        int runs = 0;
        std::vector<std::size_t> positions = flip_positions(half);
        for (std::size_t i = 0; i < positions.size(); i += SWEEP_STRIDE) {
            std::size_t position = positions[i];
            std::size_t byte = position / 8;
            pack::Bytes damaged = archive_;
            damaged[byte] ^= static_cast<std::uint8_t>(1u << (position % 8));
            bool in_compressed = std::any_of(regions.begin(), regions.end(), [&](const DataRegion& r) {
                return r.compressed && byte >= r.start && byte < r.end;
            });
            RunResult result;
            std::vector<std::string> faults = run_damaged(damaged, test_run, !in_compressed, result);
            ++runs;
            EXPECT_TRUE(faults.empty()) << "bit " << position % 8 << " of byte " << byte << ": "
                                        << ::testing::PrintToString(faults) << "\n"
                                        << describe(result);
        }
        std::cout << "archive of " << archive_.size() << " bytes, runs: " << runs << "\n";
    }

    pack::Bytes archive_;
    pack::Bytes stub_;
    ArchiveContents contents_;
    std::set<std::string> all_entries_;
};

TEST_F(DamageSweep, UndamagedArchiveRunsCleanInBothModes) {
    for (bool test_run : {false, true}) {
        RunResult result;
        std::vector<std::string> faults = run_damaged(archive_, test_run, false, result);
        EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
        EXPECT_EQ(result.status, 0) << describe(result);
        EXPECT_EQ(read_report(result.output).ok, all_entries_) << describe(result);
    }
    // The sample holds what the sweeps claim to cover.
    std::vector<DataRegion> regions = data_regions(archive_);
    EXPECT_EQ(regions.size(), contents_.files.size() + contents_.directories.size());
    EXPECT_EQ(std::count_if(regions.begin(), regions.end(), [](const DataRegion& r) { return r.compressed; }),
              can_compress() ? 2 : 0);
}

TEST_F(DamageSweep, CutAtEveryOffsetNormalRun) { truncate_everywhere(false); }
TEST_F(DamageSweep, CutAtEveryOffsetTestRun) { truncate_everywhere(true); }
TEST_F(DamageSweep, FlippedBitsNormalRunEvenBits) { flip_bits(false, 0); }
TEST_F(DamageSweep, FlippedBitsNormalRunOddBits) { flip_bits(false, 1); }
TEST_F(DamageSweep, FlippedBitsTestRunEvenBits) { flip_bits(true, 0); }
TEST_F(DamageSweep, FlippedBitsTestRunOddBits) { flip_bits(true, 1); }

// The forms that well-behaved archives rarely use: a built-in command line ("-n", taken by
// the runs without arguments), a name behind a first_header_size of 34 with "/" and the flag
// that says so, an entry comment, a Unix record (a flipped bit there makes its CRC fail, and
// the record is passed over) and other extended headers (whose data and CRC nobody checks, so
// a flipped bit there may pass), and a compressed entry under a "/" name.
class RareFormsSweep : public DamageSweep {
protected:
    void SetUp() override {
        DamageSweep::SetUp();
        contents_ = {};
        pack::ArchiveWriter writer("))-n}Rare forms.\n");
        pack::Header header;
        header.first_header_size = 34;
        header.header_flags = pack::FLAG_PATH_SLASH;
        header.name = "S/T.TXT";
        header.comment = "entry comment";
        header.unix_metadata = pack::UnixMetadata{.mode = 0640, .seconds = 1000000001, .nanoseconds = 3};
        header.extended_headers = {bytes_of("ext one"), pack::Bytes(3, 0x55)};
        pack::Bytes data = bytes_of("slash name, extended headers\n");
        header.compressed_size = header.uncompressed_size = static_cast<std::uint32_t>(data.size());
        header.file_crc = pack::crc32(data);
        writer.add_raw(header, data);
        contents_.files["S/T.TXT"] = data;
        if (can_compress()) {
            pack::Bytes text = bytes_of(std::string(500, 'x') + "yz" + std::string(300, 'x'));
            writer.add_file("S/U.TXT", text, pack::EntryOptions{.method = pack::METHOD_COMPRESSED, .path_slash = true});
            contents_.files["S/U.TXT"] = text;
        }
        archive_ = writer.finish();
        all_entries_ = {};
        for (const auto& [name, bytes] : contents_.files) all_entries_.insert(name);
    }
};

TEST_F(RareFormsSweep, CutAtEveryOffsetInBothModesAndEveryBitFlipped) {
    for (bool test_run : {false, true}) {
        RunResult result;
        EXPECT_TRUE(run_damaged(archive_, test_run, false, result).empty()) << describe(result);
        EXPECT_EQ(result.status, 0) << describe(result);
        EXPECT_EQ(read_report(result.output).ok, all_entries_) << describe(result);
        truncate_everywhere(test_run);
    }
    flip_every_bit(false);
}

}  // namespace
}  // namespace vez::test
