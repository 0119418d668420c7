// What vezpack tells its user: the ratio, the progress line and its redraws, the form of its
// messages, and the progress it hears from inside one large file.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compressor.h"
#include "errors.h"
#include "packer.h"
#include "progress.h"
#include "ratio.h"
#include "sfx_run.h"

namespace vez::pack {
namespace {

TEST(Ratio, IsTheSpaceSavedInWholePercent) {
    struct Case {
        std::uint64_t original, packed;
        const char* text;
    };
    const Case cases[] = {
        {0, 0, "-"},                                            // nothing to save
        {0, 7, "-"},                                            // still nothing to save
        {1, 1, "0%"},                                           // a tiny file, stored
        {3, 3, "0%"},                                           //
        {1000, 999, "0%"},                                      // rounded down: not "1%"
        {100, 36, "64%"},                                       //
        {31457347, 11054004, "64%"},                            // the corpus-sized case
        {1000, 1, "99%"},                                       // rounded down: not "100%"
        {1000, 0, "100%"},                                      //
        {100, 101, "-1%"},                                      // grown (another writer's archive)
        {100, 100000, "-999%"},                                 // held to the column
        {0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull, "50%"},  // no overflow
    };
    for (const Case& c : cases) EXPECT_EQ(saved_text(c.original, c.packed), c.text) << c.original << " " << c.packed;
}

TEST(Messages, HaveOneForm) {
    EXPECT_EQ(problem("a.sfx", "not an archive"), "a.sfx: not an archive");
    EXPECT_EQ(system_problem("a.sfx", "cannot open", ENOENT),
              std::string("a.sfx: cannot open: ") + std::strerror(ENOENT));
    try {
        fail_system("dir/x", "cannot read", EACCES);
        FAIL() << "no error";
    } catch (const PackError& e) {
        EXPECT_EQ(std::string(e.what()), std::string("dir/x: cannot read: ") + std::strerror(EACCES));
    }
}

TEST(ProgressText, ShowsShareBytesRateAndTimeLeft) {
    struct Case {
        std::uint64_t done, total;
        double seconds;
        const char* text;
    };
    const Case cases[] = {
        {0, 0, 0, "100%  0 B of 0 B  --:-- left"},
        {0, 5000000, 1, "  0%  0 B of 5.0 MB  --:-- left"},
        {2500000, 5000000, 0.05, " 50%  2.5 MB of 5.0 MB  --:-- left"},  // too early for a rate
        {2500000, 5000000, 1, " 50%  2.5 MB of 5.0 MB  2.5 MB/s  0:01 left"},
        {1000000, 31457347, 2, "  3%  1.0 MB of 31.5 MB  500.0 kB/s  1:01 left"},
        {1000, 3600000000, 1, "  0%  1.0 kB of 3.6 GB  1.0 kB/s  999:59:59 left"},
        {999, 999, 1, "100%  999 B of 999 B  999 B/s  0:00 left"},
        {7, 5, 1, "100%  5 B of 5 B  5 B/s  0:00 left"},  // a file that grew is held at the total
    };
    for (const Case& c : cases) EXPECT_EQ(ProgressLine::text(c.done, c.total, c.seconds), c.text);
}

// The line as a terminal would receive it, under a clock the test moves.
struct Terminal {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&text, &size);
    std::chrono::steady_clock::time_point now{};
    ~Terminal() {
        std::fclose(stream);
        std::free(text);
    }
    std::string received() {
        std::fflush(stream);
        return std::string(text, size);
    }
};

TEST(ProgressLine, RedrawsInPlaceAtMostEveryIntervalAndLeavesNothing) {
    Terminal terminal;
    using std::chrono::milliseconds;
    {
        ProgressLine line(true, 1000, terminal.stream, [&] { return terminal.now; });
        line.update(100);  // the first update draws at once
        terminal.now += milliseconds(50);
        line.update(200);  // too soon
        terminal.now += REDRAW_INTERVAL;
        line.update(300);
        terminal.now += REDRAW_INTERVAL - milliseconds(1);
        line.update(400);  // too soon
        terminal.now += milliseconds(1);
        line.update(500);
    }  // cleared when it goes
    EXPECT_EQ(terminal.received(),
              "\r 10%  100 B of 1.0 kB  --:-- left\033[K"
              "\r 30%  300 B of 1.0 kB  1.5 kB/s  0:01 left\033[K"
              "\r 50%  500 B of 1.0 kB  1.4 kB/s  0:01 left\033[K"
              "\r\033[K");
}

TEST(ProgressLine, ADisabledLineDrawsNothing) {
    Terminal terminal;
    {
        ProgressLine line(false, 1000, terminal.stream, [&] { return terminal.now; });
        line.update(500);
        clear_progress_line();
    }
    EXPECT_EQ(terminal.received(), "");
}

TEST(ProgressLine, OtherOutputClearsItFirst) {
    Terminal terminal;
    ProgressLine line(true, 10, terminal.stream, [&] { return terminal.now; });
    line.update(5);
    clear_progress_line();
    clear_progress_line();  // once is enough
    EXPECT_EQ(terminal.received(), "\r 50%  5 B of 10 B  --:-- left\033[K\r\033[K");
}

// The compressor tells its progress within one entry, in order and within the entry's size, and
// what it tells does not change what it writes.
TEST(CompressorProgress, IsToldWithinOneLargeEntryAtEveryLevel) {
    std::string text;
    for (unsigned i = 0, x = 1; text.size() < 700000; ++i) {
        x = x * 1103515245u + 12345u;
        text += "word" + std::to_string((x >> 20) % 500) + ((x >> 8) % 7 == 0 ? "\n" : " ");
    }
    const Bytes data(text.begin(), text.end());
    for (int level : {1, 6, 9}) {
        SCOPED_TRACE(level);
        std::vector<std::size_t> told;
        Bytes with = compress(data, level, [&](std::size_t consumed) { told.push_back(consumed); });
        EXPECT_GE(told.size(), level >= 7 ? 2u : 8u);
        for (std::size_t i = 0; i < told.size(); ++i) {
            EXPECT_LE(told[i], data.size());
            if (i > 0) {
                EXPECT_GT(told[i], told[i - 1]);
            }
        }
        EXPECT_TRUE(with == compress(data, level));
    }
}

// pack() passes it on: calls within the file keep the count of items done, and the bytes grow.
TEST(PackProgress, IsToldWithinOneLargeFile) {
    test::TempDir dir;
    std::string text;
    for (unsigned x = 3; text.size() < 1000000;) {
        x = x * 69069u + 1;
        text += "line " + std::to_string((x >> 16) % 1000) + "\n";
    }
    write_file((dir / "big.txt").string(), Bytes(text.begin(), text.end()));
    Collected collected = collect({{dir.path(), "big.txt"}}, false);
    std::vector<std::pair<std::size_t, std::uint64_t>> told;
    PackOptions options;
    options.level = 6;
    PackStats stats = pack(collected, dir / "out.vez", options,
                           [&](std::size_t items, std::uint64_t bytes) { told.emplace_back(items, bytes); });
    ASSERT_GE(told.size(), 10u);
    for (std::size_t i = 0; i + 1 < told.size(); ++i) {
        EXPECT_EQ(told[i].first, 0u);
        if (i + 2 < told.size()) {
            EXPECT_LT(told[i].second, told[i + 1].second);
        }
    }
    EXPECT_EQ(told.back(), std::make_pair(std::size_t{1}, std::uint64_t{text.size()}));
    EXPECT_EQ(stats.input_bytes, text.size());
    EXPECT_LT(stats.data_bytes, stats.input_bytes / 2);
    EXPECT_GT(stats.output_bytes, stats.data_bytes);  // the headers besides the data
}

}  // namespace
}  // namespace vez::pack
