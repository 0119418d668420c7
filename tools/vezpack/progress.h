// The progress of a long run on a terminal: one line on standard error, redrawn in place as the
// bytes go by (also within one large file), that goes when the run ends, so that only the
// summary stays. Nothing is drawn when standard error is no terminal, or under -q.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace vez::pack {

// A terminal is not redrawn more often than this.
inline constexpr std::chrono::milliseconds REDRAW_INTERVAL{150};

class ProgressLine {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // total: the bytes the run will go through. A disabled line draws nothing.
    ProgressLine(
        bool enabled, std::uint64_t total, std::FILE* out = stderr,
        Clock clock = [] { return std::chrono::steady_clock::now(); });
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // done of the total bytes are through: the line is redrawn when it was last drawn at
    // least REDRAW_INTERVAL ago (at once the first time).
    void update(std::uint64_t done);
    // The line taken off the terminal, so that other text starts at the left margin.
    void clear();

    // What the line shows for done of total bytes after seconds: the share, the bytes, the rate
    // and the time left (once there is a rate to tell it by).
    static std::string text(std::uint64_t done, std::uint64_t total, double seconds);

private:
    bool enabled_;
    std::uint64_t total_;
    std::FILE* out_;
    Clock clock_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_{};
    bool drawn_before_ = false;
    bool shown_ = false;
};

// Whether a run draws a progress line: standard error is a terminal and -q was not given.
bool progress_wanted(bool quiet);
// Clears the progress line now on the terminal, if any: before any other output.
void clear_progress_line();

// A byte count as the line shows it: "512 B", "12.3 kB", "4.0 MB", "1.2 GB".
std::string byte_text(double bytes);

}  // namespace vez::pack
