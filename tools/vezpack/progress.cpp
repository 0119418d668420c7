/*
 * Draws a run's progress on one terminal line. A ProgressLine takes its start time from the given
 * clock; update redraws at most once per REDRAW_INTERVAL, writing text() after a carriage return
 * and then erasing the rest of the line, and clear erases the line only if something was drawn.
 * The last enabled line constructed is kept in active_line, so clear_progress_line can erase it
 * before other output. A destructor clears its line and unregisters it only if it is still the
 * registered one.
 */
#include "progress.h"

#include <unistd.h>

#include <cmath>

namespace vez::pack {

namespace {

ProgressLine* active_line = nullptr;  // the line on the terminal, at most one at a time

// "0:07", "12:34", "1:02:03".
std::string duration_text(double seconds) {
    // Rounded up, so 0.2 seconds left shows "0:01" rather than "0:00".
    auto whole = static_cast<unsigned long long>(std::ceil(seconds));
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
    return text;
}

}  // namespace

std::string byte_text(double bytes) {
    char text[32];
    if (bytes < 1000) {
        std::snprintf(text, sizeof text, "%.0f B", bytes);
        return text;
    }
    const char* units[] = {"kB", "MB", "GB", "TB"};
    std::size_t unit = 0;
    bytes /= 1000;
    // The cut is 999.95 rather than 1000 because "%.1f" would print 999.96 as "1000.0". For
    // example, 999960 bytes gives 999.96 kB, which moves on to "1.0 MB".
    while (bytes >= 999.95 && unit + 1 < std::size(units)) {
        bytes /= 1000;
        ++unit;
    }
    std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
    return text;
}

std::string ProgressLine::text(std::uint64_t done, std::uint64_t total, double seconds) {
    // The clamp keeps the share at 100% or less and stops total - done from wrapping below.
    if (done > total) done = total;
    unsigned percent = total == 0 ? 100 : static_cast<unsigned>(done * 100 / total);
    std::string line = std::to_string(percent) + "%";
    // Pads the share on the left to four characters, so "7%" becomes "  7%".
    line.insert(0, 4 - std::min<std::size_t>(line.size(), 4), ' ');
    line += "  " + byte_text(static_cast<double>(done)) + " of " + byte_text(static_cast<double>(total));
    // A rate from the first moments would only jump about.
    if (done == 0 || seconds < 0.1) return line + "  --:-- left";
    double rate = static_cast<double>(done) / seconds;
    return line + "  " + byte_text(rate) + "/s  " + duration_text(static_cast<double>(total - done) / rate) + " left";
}

ProgressLine::ProgressLine(bool enabled, std::uint64_t total, std::FILE* out, Clock clock)
    : enabled_(enabled), total_(total), out_(out), clock_(std::move(clock)), start_(clock_()) {
    if (enabled_) active_line = this;
}

ProgressLine::~ProgressLine() {
    clear();
    if (active_line == this) active_line = nullptr;
}

void ProgressLine::update(std::uint64_t done) {
    if (!enabled_) return;
    auto now = clock_();
    if (drawn_before_ && now - last_ < REDRAW_INTERVAL) return;
    drawn_before_ = true;
    last_ = now;
    double seconds = std::chrono::duration<double>(now - start_).count();
    // Back to the left margin, the text, and the rest of the last text erased.
    std::fprintf(out_, "\r%s\033[K", text(done, total_, seconds).c_str());
    std::fflush(out_);
    shown_ = true;
}

void ProgressLine::clear() {
    if (!shown_) return;
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
    shown_ = false;
}

bool progress_wanted(bool quiet) { return !quiet && isatty(STDERR_FILENO) == 1; }

void clear_progress_line() {
    if (active_line != nullptr) active_line->clear();
}

}  // namespace vez::pack
