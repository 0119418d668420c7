// The DOS stub's own path by the rule of the DOS version (src/platform/dos_path.cpp), built
// natively: DOS 3 and later take the path behind the environment, exactly DOS 2.11 the
// loader's name when it ends in upper-case "EXE", everything else none.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/dos_path.h"

namespace vez::test {
namespace {

enum class Choice { Environment, Loader, None };

struct Case {
    std::uint8_t major;
    std::uint8_t minor;
    const char* loader_name;
    Choice expected;
};

const char* choice_name(Choice c) {
    switch (c) {
        case Choice::Environment: return "environment";
        case Choice::Loader: return "loader";
        case Choice::None: return "none";
    }
    return "?";
}

TEST(DosOwnPath, TheVersionDecidesWhereThePathComesFrom) {
    const Case cases[] = {
        {3, 0, "C:\\SFX.EXE", Choice::Environment},
        {3, 30, "", Choice::Environment},
        {5, 0, "C:\\SFX.EXE", Choice::Environment},
        {6, 22, "junk", Choice::Environment},
        {7, 10, "C:\\SFX.EXE", Choice::Environment},
        {20, 0, "", Choice::Environment},  // what OS/2's DOS box answers
        {255, 255, "", Choice::Environment},
        {2, 11, "C:\\SFX.EXE", Choice::Loader},
        {2, 11, "SFX.EXE", Choice::Loader},
        {2, 11, "EXE", Choice::Loader},  // nothing but the three letters
        {2, 11, "A:SETUP.EXE", Choice::Loader},
        {2, 11, "C:\\SFX.COM", Choice::None},
        {2, 11, "C:\\SFX.exe", Choice::None},  // lower case is not the loader's form
        {2, 11, "C:\\SFX.EXe", Choice::None},
        {2, 11, "C:\\SFX.EX", Choice::None},
        {2, 11, "C:\\SFX.EXE ", Choice::None},
        {2, 11, "XE", Choice::None},
        {2, 11, "", Choice::None},
        {2, 10, "C:\\SFX.EXE", Choice::None},
        {2, 12, "C:\\SFX.EXE", Choice::None},
        {2, 0, "C:\\SFX.EXE", Choice::None},
        {1, 11, "C:\\SFX.EXE", Choice::None},
        {0, 0, "C:\\SFX.EXE", Choice::None},
    };
    const char environment[] = "C:\\ENV\\SFX.EXE";
    for (const Case& c : cases) {
        std::string label = std::to_string(c.major) + "." + std::to_string(c.minor) + " \"" + c.loader_name + "\"";
        const char* got = dos::own_path_for_version(c.major, c.minor, environment, c.loader_name);
        Choice choice = got == environment ? Choice::Environment : got == c.loader_name ? Choice::Loader : Choice::None;
        EXPECT_EQ(choice_name(choice), std::string(choice_name(c.expected))) << label;
        if (c.expected == Choice::None) {
            EXPECT_EQ(got, nullptr) << label;
        }
    }
}

// The texts are handed on as they are: nothing is copied, cut or changed.
TEST(DosOwnPath, TheChosenTextIsReturnedUnchanged) {
    const std::string long_path = "C:\\" + std::string(120, 'D') + "\\SFX.EXE";
    const std::string environment_texts[] = {"", "A", long_path};
    for (const std::string& text : environment_texts) {
        EXPECT_EQ(dos::own_path_for_version(4, 0, text.c_str(), "OTHER.EXE"), text.c_str());
        EXPECT_EQ(std::string(dos::own_path_for_version(4, 0, text.c_str(), "OTHER.EXE")), text);
    }
    EXPECT_EQ(dos::own_path_for_version(2, 11, "ENV.EXE", long_path.c_str()), long_path.c_str());
}

}  // namespace
}  // namespace vez::test
