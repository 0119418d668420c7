// The sequence sweep: a self-extracting file as the packer makes it (an empty file first, a
// directory, a stored and a compressed file, a built-in command line "-o out/") has every byte
// of its archive changed to several values, one at a time, and is cut at every offset of it;
// every damaged file is run for real, without arguments, in a fresh directory. A run that ends
// with status 0 must leave exactly the packed tree in out/: the same names, the same bytes, the
// same dates. Every run must end as the stub ends, make nothing beside out/ and leave there
// nothing but whole packed files and those it reported as bad. The closing line
// gives the number of runs and of silent differences.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <thread>

#include "packer.h"
#include "reader.h"
#include "sweep_support.h"

namespace vez::test {
namespace {

namespace fs = std::filesystem;

// Sanitizer builds run the stub many times slower: they change each byte to two values
// instead of four, and still cut at every offset.
#ifdef VEZ_SWEEP_STRIDE
constexpr bool FEW_VALUES = true;
#else
constexpr bool FEW_VALUES = false;
#endif

// The values a byte is changed to, those equal to it left out.
std::vector<std::uint8_t> changed_values(std::uint8_t byte) {
    std::vector<std::uint8_t> values{static_cast<std::uint8_t>(byte ^ 0x01), static_cast<std::uint8_t>(byte ^ 0x80)};
    if (!FEW_VALUES) values.insert(values.end(), {0x00, 0xFF});
    std::vector<std::uint8_t> distinct;
    for (std::uint8_t v : values)
        if (v != byte && std::find(distinct.begin(), distinct.end(), v) == distinct.end()) distinct.push_back(v);
    return distinct;
}

// A file's modification time in nanoseconds since 1970.
std::int64_t modification_time(const fs::path& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return -1;
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

void set_modification_time(const fs::path& path, std::int64_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Names and bytes (tree_of) and the dates of the files: the stub dates no directory.
struct Tree {
    Files files;
    std::map<std::string, std::int64_t> dates;
    bool operator==(const Tree&) const = default;
};

Tree tree_with_dates(const fs::path& root) {
    Tree tree;
    std::error_code error;
    if (!fs::is_directory(root, error)) return tree;
    tree.files = tree_of(root);
    for (const auto& [name, contents] : tree.files)
        if (contents != "<dir>") tree.dates[name] = modification_time(root / name);
    return tree;
}

struct Damage {
    std::size_t offset;  // in the archive part
    int value;           // the byte's new value, or -1: the file is cut at offset
};

std::string describe(const Damage& d) {
    return d.value < 0 ? "cut at " + std::to_string(d.offset)
                       : "byte " + std::to_string(d.offset) + " set to " + std::to_string(d.value);
}

class SequenceSweep : public ::testing::Test {
protected:
    void SetUp() override {
        skip_leak_check_in_children();
        // Whole even seconds: both the Unix record and the DOS date hold them, so an entry whose
        // record is passed over for a bad CRC is still dated exactly.
        pack::write_file((source_ / "A.TXT").string(), {});
        fs::create_directory(source_ / "D");
        pack::Bytes stored(40);
        std::uint32_t seed = 11;
        for (auto& b : stored) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 23);
        pack::write_file((source_ / "D" / "S.BIN").string(), stored);
        std::string text;
        for (int i = 0; i < 12; ++i) text += "sequence " + std::to_string(i % 3) + "\n";
        pack::write_file((source_ / "T.TXT").string(), bytes_of(text));
        set_modification_time(source_ / "A.TXT", 1600000000);
        set_modification_time(source_ / "D" / "S.BIN", 1600000002);
        set_modification_time(source_ / "T.TXT", 1700000000);
        expected_ = tree_with_dates(source_.path());

        pack::PackOptions options;
        options.comment = pack::builtin_comment("-o out/", "");
        options.stub = stub_bytes();
        TempDir packed;
        pack::pack(pack::collect({{source_.path(), "."}}, false), packed / "x.sfx", options);
        sfx_ = pack::read_file((packed / "x.sfx").string());
        archive_start_ = options.stub.size();
    }

    // Runs the file that root holds as "sfx" in root; true when it ended with status 0 and left
    // a tree other than the packed one. What any run did wrong goes to faults: a status other
    // than 0, 1 or 2, a signal, anything made beside out/, or a file in out/ that is not
    // exactly the packed file of its name, unless the run reported it " Data error!" (a
    // partial file left behind, or a wrong one passed as good).
    bool silent_difference(const TempDir& root, std::vector<std::string>& faults, RunResult& run) const {
        run = run_program(root / "sfx", {}, root.path());
        faults.clear();
        if (run.signal != 0 || run.status < 0 || run.status > 2) faults.push_back("no ending of the stub's own");
        for (const auto& entry : fs::directory_iterator(root.path())) {
            std::string name = entry.path().filename().string();
            if (name != "sfx" && name != "out") faults.push_back("\"" + name + "\" made outside the target");
        }
        Tree tree = tree_with_dates(root / "out");
        RunReport report = read_report(run.output);
        for (const auto& [name, contents] : tree.files) {
            auto packed = expected_.files.find(name);
            bool exact = packed != expected_.files.end() && packed->second == contents;
            bool reported_bad = report.completed.count("out/" + name) != 0 && report.ok.count("out/" + name) == 0;
            if (!exact && !reported_bad) faults.push_back("out/" + name + " is not what was packed under its name");
        }
        return run.status == 0 && tree != expected_;
    }

    pack::Bytes damaged(const Damage& d) const {
        pack::Bytes sfx = sfx_;
        if (d.value < 0)
            sfx.resize(archive_start_ + d.offset);
        else
            sfx[archive_start_ + d.offset] = static_cast<std::uint8_t>(d.value);
        return sfx;
    }

    TempDir source_;
    Tree expected_;
    pack::Bytes sfx_;
    std::size_t archive_start_ = 0;
};

TEST_F(SequenceSweep, TheSampleHoldsWhatTheSweepClaimsAndRunsClean) {
    pack::ArchiveReader reader(sfx_);
    ASSERT_EQ(reader.entries().size(), 4u);
    const auto& entries = reader.entries();
    EXPECT_EQ(entries[0].header.name, "A.TXT");
    EXPECT_EQ(entries[0].header.compressed_size, 0u);
    EXPECT_TRUE(entries[1].is_directory());
    EXPECT_EQ(entries[2].header.method, pack::METHOD_STORED);
    EXPECT_EQ(entries[3].header.method, pack::METHOD_COMPRESSED);
    EXPECT_EQ(reader.main_header().entry_count, 4u);
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(entries[i].header.entry_index, i);
    EXPECT_TRUE(reader.main_header().comment.starts_with("))-o out/"));
    EXPECT_EQ(reader.archive_offset(), archive_start_);
    EXPECT_EQ(reader.archive_end(), sfx_.size());

    std::vector<std::string> faults;
    RunResult run;
    TempDir root;
    pack::write_file((root / "sfx").string(), sfx_, true);
    EXPECT_FALSE(silent_difference(root, faults, run));
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
    EXPECT_EQ(run.status, 0) << vez::test::describe(run);
    EXPECT_EQ(expected_.files.size(), 4u);
    EXPECT_EQ(expected_.dates.size(), 3u);
}

TEST_F(SequenceSweep, EveryByteChangedAndEveryCutEndsWellOnlyWithTheExactTree) {
    std::vector<Damage> damages;
    const std::size_t archive_size = sfx_.size() - archive_start_;
    for (std::size_t offset = 0; offset < archive_size; ++offset) {
        damages.push_back({offset, -1});
        for (std::uint8_t v : changed_values(sfx_[archive_start_ + offset])) damages.push_back({offset, v});
    }

    // Runs go in parallel, a batch at a time. The files of a batch are all written before any
    // of its runs starts: a process started while another file is open for writing would hold
    // it open, and that file could not be run ("text file busy").
    constexpr std::size_t BATCH = 64;
    int silent = 0;
    int clean = 0;
    std::vector<std::string> reports;
    for (std::size_t first = 0; first < damages.size(); first += BATCH) {
        const std::size_t count = std::min(BATCH, damages.size() - first);
        std::vector<std::unique_ptr<TempDir>> roots;
        for (std::size_t i = 0; i < count; ++i) {
            roots.push_back(std::make_unique<TempDir>());
            pack::write_file((*roots.back() / "sfx").string(), damaged(damages[first + i]), true);
        }
        std::vector<RunResult> runs(count);
        std::vector<std::vector<std::string>> faults(count);
        std::vector<char> differences(count, 0);
        std::atomic<std::size_t> next{0};
        auto worker = [&] {
            for (std::size_t i = next++; i < count; i = next++)
                differences[i] = silent_difference(*roots[i], faults[i], runs[i]) ? 1 : 0;
        };
        std::vector<std::thread> workers;
        for (unsigned n = std::max(2u, std::thread::hardware_concurrency()); n > 0; --n) workers.emplace_back(worker);
        for (std::thread& t : workers) t.join();
        for (std::size_t i = 0; i < count; ++i) {
            silent += differences[i];
            clean += runs[i].status == 0 ? 1 : 0;
            if (differences[i] != 0) faults[i].insert(faults[i].begin(), "status 0, but not the packed tree");
            if (!faults[i].empty())
                reports.push_back(describe(damages[first + i]) + ": " + ::testing::PrintToString(faults[i]) + "\n" +
                                  vez::test::describe(runs[i]));
        }
    }

    for (std::size_t i = 0; i < std::min<std::size_t>(reports.size(), 20); ++i) ADD_FAILURE() << reports[i];
    EXPECT_EQ(silent, 0);
    EXPECT_TRUE(reports.empty()) << reports.size() << " damaged runs went wrong";
    std::cout << "sequence sweep: archive of " << archive_size << " bytes, " << damages.size() << " runs ("
              << archive_size << " cuts), " << clean << " ended with status 0, silent differences: " << silent << "\n";
}

}  // namespace
}  // namespace vez::test
