// Ctrl-C for real: a SIGINT sent to the running stub while it extracts a large entry, and
// SIGTERM and SIGHUP (a kill, a closed terminal), which are taken the same way. A console that
// goes away (a closed pipe: SIGPIPE) is a console that fails, which changes nothing for the run.
//
// The stub's standard output is a pipe of one page, filled beforehand so that exactly the
// output up to the large entry's name fits. The stub then blocks writing its first progress
// marks (it hands the console a few at a time, with the file data they follow); the test sees
// the pipe full and the stub asleep, sends SIGINT, and drains the pipe. The stub's handler
// only notes the request; the write goes on, and the poll before the next mark acts on it:
// "Ctl Break!" after the marks written, status 1, the partly written file deleted, the file
// before it kept whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "archive_writer.h"
#include "sfx_run.h"

namespace vez::test {
namespace {

namespace fs = std::filesystem;

constexpr int PIPE_CAPACITY = 4096;

pack::Bytes pattern(std::size_t size) {
    pack::Bytes bytes(size);
    std::uint32_t seed = 99;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        // Runs of a repeated byte now and then, so that compression has something to find.
        bytes[i] = (i / 512) % 2 == 0 ? static_cast<std::uint8_t>(seed >> 24) : static_cast<std::uint8_t>(i / 4096);
    }
    return bytes;
}

struct Interrupted {
    int status = -1;
    int signal = 0;
    bool pipe_filled = false;  // the stub blocked where expected
    std::string output;        // without the filler
};

// True when the process is asleep ("S" in /proc/PID/stat) in a write to its standard output
// (/proc/PID/syscall: the call's number, then its arguments), as it is while blocked on a pipe.
bool blocked_writing_output(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    std::string::size_type name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] != 'S') return false;
    std::string call = read_text("/proc/" + std::to_string(pid) + "/syscall");
    return call.rfind(std::to_string(SYS_write) + " 0x1 ", 0) == 0;
}

// Runs program in cwd with its output in a one-page pipe holding filler bytes already, and
// sends the signal once the pipe is full.
Interrupted run_and_interrupt(const fs::path& program, const fs::path& cwd, std::size_t expected_prefix,
                              int signal_number, const char* argument = nullptr) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    if (fcntl(out[1], F_SETPIPE_SZ, PIPE_CAPACITY) != PIPE_CAPACITY) throw std::runtime_error("pipe size");
    std::string filler(PIPE_CAPACITY - expected_prefix, '#');
    if (write(out[1], filler.data(), filler.size()) != static_cast<ssize_t>(filler.size()))
        throw std::runtime_error("filler");

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(devnull, 2);
        close(out[0]);
        if (chdir(cwd.c_str()) != 0) _exit(127);
        execl(program.c_str(), program.c_str(), argument, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);

    Interrupted result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        // The stub asleep in a console write: one that reaches past the prefix (a write of a
        // page or less goes in whole, so the pipe may still have room for part of it).
        if (blocked_writing_output(pid)) {
            result.pipe_filled = true;
            break;
        }
        siginfo_t ended{};
        if (std::chrono::steady_clock::now() > deadline ||
            (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid != 0))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, signal_number);

    std::string all;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.output = all.substr(std::min(all.size(), filler.size()));
    return result;
}

// The output of a run stopped during BIG.BIN (of 316 windows), blocked after prefix: some of
// its marks, then the break.
void expect_break_during_big(const std::string& output, const std::string& prefix) {
    ASSERT_EQ(output.substr(0, prefix.size()), prefix);
    const std::string rest = output.substr(prefix.size());
    const std::string::size_type marks = rest.find_first_not_of('.');
    EXPECT_LT(marks, 316u) << output;
    EXPECT_EQ(rest.substr(std::min(marks, rest.size())), "Ctl Break!\n") << output;
}

pack::Bytes three_files(std::uint8_t method, const pack::Bytes& first, const pack::Bytes& big) {
    pack::ArchiveWriter writer("Break test.\n");
    writer.add_file("FIRST.TXT", first);
    writer.add_file("BIG.BIN", big, pack::EntryOptions{.method = method});
    writer.add_file("LAST.TXT", first);
    return writer.finish();
}

struct BreakCase {
    std::uint8_t method;
    int signal_number;
    const char* name;
};

void PrintTo(const BreakCase& c, std::ostream* os) { *os << c.name; }

class BreakEndToEnd : public ::testing::TestWithParam<BreakCase> {};

TEST_P(BreakEndToEnd, ASignalDuringALargeEntryDeletesItAndKeepsTheFinishedOnes) {
    TempDir dir;
    pack::Bytes first(1000, 'f');
    pack::Bytes big = pattern(8 << 20);  // 316 windows
    fs::path sfx = dir / "sfx";
    write_sfx(sfx, three_files(GetParam().method, first, big));
    fs::create_directory(dir / "out");

    std::string prefix = banner() + processing_line(sfx) + "Break test.\n" + "Extracting FIRST.TXT    . OK\n" +
                         "Extracting BIG.BIN      ";
    Interrupted run = run_and_interrupt(sfx, dir / "out", prefix.size(), GetParam().signal_number);

    EXPECT_TRUE(run.pipe_filled) << run.output;
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 1);
    // The room in the pipe ends after the name; blocked in the write of its first marks, the
    // stub acts on the break at the poll before the next one.
    expect_break_during_big(run.output, prefix);
    EXPECT_FALSE(fs::exists(dir / "out" / "BIG.BIN"));
    EXPECT_FALSE(fs::exists(dir / "out" / "LAST.TXT"));
    EXPECT_EQ(pack::read_file((dir / "out" / "FIRST.TXT").string()), first);
}

INSTANTIATE_TEST_SUITE_P(Signals, BreakEndToEnd,
                         ::testing::Values(BreakCase{pack::METHOD_STORED, SIGINT, "StoredSigint"},
                                           BreakCase{pack::METHOD_COMPRESSED, SIGINT, "CompressedSigint"},
                                           BreakCase{pack::METHOD_STORED, SIGTERM, "StoredSigterm"},
                                           BreakCase{pack::METHOD_COMPRESSED, SIGTERM, "CompressedSigterm"},
                                           BreakCase{pack::METHOD_COMPRESSED, SIGHUP, "CompressedSighup"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A dangling link of the large entry's name, replaced with -o: a break deletes the partial
// file in the target, and nothing is created or left where the link pointed.
TEST(BreakEndToEnd, ABreakOverAReplacedLinkLeavesNothingOutside) {
    TempDir dir;
    pack::Bytes first(1000, 'f');
    fs::path sfx = dir / "sfx";
    write_sfx(sfx, three_files(pack::METHOD_COMPRESSED, first, pattern(8 << 20)));
    fs::create_directory(dir / "out");
    fs::create_directory(dir / "outside");
    fs::create_symlink("../outside/created", dir / "out" / "BIG.BIN");

    std::string prefix = banner() + processing_line(sfx) + "Break test.\n" + "Extracting FIRST.TXT    . OK\n" +
                         "Extracting BIG.BIN      ";
    Interrupted run = run_and_interrupt(sfx, dir / "out", prefix.size(), SIGINT, "-o");
    EXPECT_TRUE(run.pipe_filled) << run.output;
    EXPECT_EQ(run.status, 1);
    expect_break_during_big(run.output, prefix);
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out" / "BIG.BIN")));
}

// The reader of the stub's output goes away before the stub has written anything (as with
// "| head" once head has its lines): every entry is still extracted whole, and the run ends as
// it would have.
TEST(BreakEndToEnd, AClosedConsoleChangesNothingForTheRun) {
    TempDir dir;
    pack::Bytes first(1000, 'f');
    pack::Bytes big = pattern(1 << 20);
    fs::path sfx = dir / "sfx";
    write_sfx(sfx, three_files(pack::METHOD_COMPRESSED, first, big));
    fs::create_directory(dir / "out");

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    close(out[0]);  // nobody reads
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);  // as a shell starts it
        dup2(out[1], 1);
        if (chdir((dir / "out").c_str()) != 0) _exit(127);
        execl(sfx.c_str(), sfx.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(pack::read_file((dir / "out" / "FIRST.TXT").string()), first);
    EXPECT_EQ(pack::read_file((dir / "out" / "BIG.BIN").string()), big);
    EXPECT_EQ(pack::read_file((dir / "out" / "LAST.TXT").string()), first);
}

}  // namespace
}  // namespace vez::test
