#include "ratio.h"

#include <cstdio>

namespace vez::pack {

std::string saved_text(std::uint64_t original, std::uint64_t packed) {
    if (original == 0) return "-";
    constexpr unsigned MOST_GROWTH = 999;
    using Wide = unsigned __int128;  // 100 times a 64-bit count
    if (packed <= original)
        return std::to_string(static_cast<unsigned>(Wide{original - packed} * 100 / original)) + "%";
    // Rounded down, away from zero: the growth rounded up.
    Wide growth = (Wide{packed - original} * 100 + original - 1) / original;
    char text[8];
    std::snprintf(text, sizeof text, "-%u%%", growth > MOST_GROWTH ? MOST_GROWTH : static_cast<unsigned>(growth));
    return text;
}

}  // namespace vez::pack
