// The driver's own procedures: judging an argument, the built-in command line at the start
// of the archive comment, the tally of entry outcomes, the own path, and the decimal form of
// the summary count.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "console/console.h"
#include "driver/driver.h"

namespace vez::test {
namespace {

// The switches and counters are the run's static state: every test starts from a fresh run.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override { reset_stub(); }
    void TearDown() override { reset_stub(); }
};

struct Flags {
    int test_only, overwrite, no_skip_count;
    std::string target_dir;
    bool operator==(const Flags&) const = default;
};

Flags current_flags() { return Flags{options.test_only, options.overwrite, options.no_skip_count, options.target_dir}; }

std::ostream& operator<<(std::ostream& out, const Flags& f) {
    return out << "{t=" << f.test_only << " o=" << f.overwrite << " n=" << f.no_skip_count << " dir=\"" << f.target_dir
               << "\"}";
}

TEST_F(DriverTest, ParseArgumentVerdictIsThatOfTheLastArgument) {
    struct Case {
        std::vector<std::string> arguments;
        bool good;
        Flags flags;
    };
    const Case cases[] = {
        {{"-x", "-o"}, true, {0, 1, 0, ""}},  // a bad switch followed by a good one runs
        {{"-o", "-x"}, false, {0, 1, 0, ""}},
        {{"-ofoo"}, true, {0, 1, 0, ""}},  // only the second character counts
        {{"-O"}, true, {0, 1, 0, ""}},
        {{"-t"}, true, {1, 0, 0, ""}},
        {{"-T"}, true, {1, 0, 0, ""}},
        {{"-n"}, true, {0, 0, 1, ""}},
        {{"-N"}, true, {0, 0, 1, ""}},
        {{"-o", "-o", "-t"}, true, {1, 1, 0, ""}},
        {{"-"}, false, {0, 0, 0, ""}},
        {{"-*"}, true, {0, 0, 0, ""}},
        {{"-x"}, false, {0, 0, 0, ""}},
        {{"D:"}, true, {0, 0, 0, "D:"}},
        {{"dir\\"}, true, {0, 0, 0, "dir\\"}},
        {{"dir/"}, true, {0, 0, 0, "dir/"}},
        {{"/abs/"}, true, {0, 0, 0, "/abs/"}},  // only "-" introduces a switch
        {{"dir"}, false, {0, 0, 0, ""}},
        {{"/o"}, false, {0, 0, 0, ""}},
        {{"a\\", "b\\"}, false, {0, 0, 0, "a\\"}},  // a second target directory is refused
        {{"a\\", "b\\", "-n"}, true, {0, 0, 1, "a\\"}},
        {{""}, false, {0, 0, 0, ""}},
        {{"a:", ""}, false, {0, 0, 0, "a:"}},
    };
    for (const Case& c : cases) {
        SetUp();
        std::vector<std::string> arguments = c.arguments;  // target_dir refers into these
        bool good = true;
        for (const std::string& a : arguments) good = parse_argument(a.c_str());
        std::string label = ::testing::PrintToString(c.arguments);
        EXPECT_EQ(good, c.good) << label;
        EXPECT_EQ(current_flags(), c.flags) << label;
        if (!c.flags.target_dir.empty()) {
            EXPECT_EQ(options.target_dir, arguments.front().c_str()) << label;
        }
    }
}

TEST_F(DriverTest, BuiltinCommandLineTakesSwitchesAndReturnsWherePrintingStarts) {
    const std::string eighty_of_switch = "-o" + std::string(78, ' ');
    struct Case {
        std::string comment;
        std::string printed;
        Flags flags;
    };
    const Case cases[] = {
        {"Hello\n", "Hello\n", {0, 0, 0, ""}},                            // no mark
        {")-o\n", ")-o\n", {0, 0, 0, ""}},                                // a single ")"
        {") )-o", ") )-o", {0, 0, 0, ""}},                                // the marks must be adjacent
        {"", "", {0, 0, 0, ""}},                                          // empty comment
        {"))", "", {0, 0, 0, ""}},                                        // just the mark
        {"))-o -t", "", {1, 1, 0, ""}},                                   // up to the comment's end
        {"))-o}text\n", "}text\n", {0, 1, 0, ""}},                        // "}" stays in the comment
        {"))}rest", "}rest", {0, 0, 0, ""}},                              // no tokens
        {"))    ", "", {0, 0, 0, ""}},                                    // blanks only
        {"))  -T   -N  }", "}", {1, 0, 1, ""}},                           // repeated blanks, either case
        {"))-*", "", {0, 0, 0, ""}},                                      // accepted, no effect
        {"))-o\nsee out/", "", {0, 1, 0, "out/"}},                        // the line feed is part of "-o\nsee"
        {"))-o\r\n}x", "}x", {0, 1, 0, ""}},                              // so is a carriage return
        {"))" + eighty_of_switch + "\nrest\n", "rest\n", {0, 1, 0, ""}},  // line feed at the stop
        {"))" + eighty_of_switch + "rest\n", "rest\n", {0, 1, 0, ""}},    // no line feed there
        {"))" + eighty_of_switch + "\n\nrest", "\nrest", {0, 1, 0, ""}},  // only one is passed over
        {"))" + std::string(77, ' ') + "-tABC", "BC", {1, 0, 0, ""}},     // token cut at 80 bytes
        {"))" + eighty_of_switch + "}", "}", {0, 1, 0, ""}},
        {"))-o out\\}more", "}more", {0, 1, 0, "out\\"}},
        {"))x: -n", "", {0, 0, 1, "x:"}},
    };
    for (const Case& c : cases) {
        SetUp();
        std::string comment = c.comment;
        const char* start = apply_builtin_command(comment.c_str());
        ASSERT_GE(start, comment.c_str()) << c.comment;
        ASSERT_LE(start, comment.c_str() + comment.size()) << c.comment;
        EXPECT_EQ(std::string(start), c.printed) << c.comment;
        EXPECT_EQ(current_flags(), c.flags) << c.comment;
        if (!c.flags.target_dir.empty()) {
            // The target directory is a token inside the command buffer, which lives for the run.
            EXPECT_GE(options.target_dir, builtin_command_buffer) << c.comment;
            EXPECT_LT(options.target_dir, builtin_command_buffer + sizeof builtin_command_buffer) << c.comment;
            comment.assign(comment.size(), 'Z');  // the comment buffer is overwritten later
            EXPECT_EQ(std::string(options.target_dir), c.flags.target_dir) << c.comment;
        }
    }
}

using DriverDeathTest = DriverTest;

TEST_F(DriverDeathTest, BadLastBuiltinTokenEndsTheRunWithBadParameterAndStatus2) {
    for (const char* comment : {"))-x", "))-o -x}", "))out", "))a\\ b\\", "))-", "))-o\nsome text here"}) {
        SetUp();
        EXPECT_EXIT(
            {
                dup2(STDERR_FILENO, STDOUT_FILENO);  // the console where the death test reads
                apply_builtin_command(comment);
            },
            ::testing::ExitedWithCode(2), "Bad parameter")
            << comment;
    }
    // A bad token followed by a good one does not stop the run.
    EXPECT_STREQ(apply_builtin_command("))-x -o}."), "}.");
    EXPECT_EQ(options.overwrite, 1);
}

struct Tally {
    std::uint64_t extracted, errors, skips;
    bool operator==(const Tally&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Tally& t) {
    return out << "{extracted=" << t.extracted << " errors=" << t.errors << " skips=" << t.skips << "}";
}

Tally current_tally() { return Tally{run_tally.extracted_count, run_tally.error_count, run_tally.skip_count}; }

TEST_F(DriverTest, EachOutcomeCountsWhereTheExitStatusLooksForIt) {
    struct Case {
        const char* name;
        std::vector<EntryOutcome> outcomes;
        const char* switches;  // "" or "-n"
        Tally tally;
    };
    const Case cases[] = {
        {"verified", {ENTRY_OK}, "", {1, 0, 0}},
        {"data error: carried to its end, and an error", {ENTRY_DATA_ERROR}, "", {1, 1, 0}},
        {"skipped because it exists", {ENTRY_SKIPPED_EXISTS}, "", {0, 0, 1}},
        {"skipped because it exists, under -n", {ENTRY_SKIPPED_EXISTS}, "-n", {0, 0, 0}},
        {"not created or unsafe", {ENTRY_SKIPPED_ERROR}, "", {0, 1, 0}},
        {"not created or unsafe, under -n", {ENTRY_SKIPPED_ERROR}, "-n", {0, 1, 0}},
        {"a mixed archive",
         {ENTRY_OK, ENTRY_DATA_ERROR, ENTRY_SKIPPED_EXISTS, ENTRY_SKIPPED_ERROR, ENTRY_OK, ENTRY_SKIPPED_EXISTS},
         "",
         {3, 2, 2}},
    };
    for (const Case& c : cases) {
        SetUp();
        if (c.switches[0] != 0) {
            ASSERT_TRUE(parse_argument(c.switches));
        }
        for (EntryOutcome outcome : c.outcomes) count_outcome(outcome);
        EXPECT_EQ(current_tally(), c.tally) << c.name;
    }
}

TEST_F(DriverTest, CountsGoPast65535AndErrorAndSkipCountsStopAtTheirLargestValue) {
    for (int i = 0; i < 65537; ++i) {
        count_outcome(ENTRY_OK);
        count_outcome(ENTRY_SKIPPED_ERROR);
        count_outcome(ENTRY_SKIPPED_EXISTS);
    }
    EXPECT_EQ(current_tally(), (Tally{65537, 65537, 65537}));
    // At the largest value, failures must not wrap to none.
    run_tally.error_count = 0xFFFFFFFEu;
    run_tally.skip_count = 0xFFFFFFFEu;
    for (int i = 0; i < 3; ++i) {
        count_outcome(ENTRY_SKIPPED_ERROR);
        count_outcome(ENTRY_SKIPPED_EXISTS);
    }
    EXPECT_EQ(current_tally(), (Tally{65537, 0xFFFFFFFFu, 0xFFFFFFFFu}));
}

TEST_F(DriverTest, OwnPathIsTheRunningProgramsFile) {
    determine_own_path();
    EXPECT_EQ(std::filesystem::path(own_path), std::filesystem::read_symlink("/proc/self/exe"));
}

TEST(FormatDecimal, DigitsMostSignificantFirstWithoutLeadingZeros) {
    struct Case {
        std::uint32_t value;
        const char* text;
    };
    const Case cases[] = {{0, "0"},
                          {1, "1"},
                          {9, "9"},
                          {10, "10"},
                          {21, "21"},
                          {100, "100"},
                          {1000, "1000"},
                          {10000, "10000"},
                          {32767, "32767"},
                          {65535, "65535"},
                          {65536, "65536"},
                          {1000000, "1000000"},
                          {99999999, "99999999"},
                          {4294967295u, "4294967295"}};
    for (const Case& c : cases) {
        char buffer[DECIMAL_BUFFER_SIZE + 2];
        std::memset(buffer, '#', sizeof buffer);
        format_decimal(c.value, buffer);
        EXPECT_STREQ(buffer, c.text);
        // Nothing is written behind the terminator, and the buffer holds every value.
        std::size_t used = std::strlen(c.text) + 1;
        EXPECT_LE(used, static_cast<std::size_t>(DECIMAL_BUFFER_SIZE));
        for (std::size_t i = used; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], '#') << c.value;
    }
}

}  // namespace
}  // namespace vez::test
