// The real stub, built over system services that fail on request (src/platform/fault.cpp),
// run as a process: every operation of every kind is made to fail in turn, and each run must
// end with one of the stub's own messages and statuses, report " OK" only for exact bytes and
// leave no incomplete file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "sweep_support.h"

namespace vez::test {
namespace {

namespace fs = std::filesystem;

const std::string FAULT_STUB = VEZ_FAULT_STUB_PATH;

// The setting of one environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
};

// How a run is made: a test run, or a normal run into an empty directory, or into one that
// already holds every file (each then skipped, or with "-o" replaced).
struct Mode {
    bool test_run = false;
    bool existing = false;
    bool overwrite = false;

    std::vector<std::string> arguments() const {
        std::vector<std::string> list;
        if (test_run) list.push_back("-t");
        if (overwrite) list.push_back("-o");
        return list;
    }
    std::string name() const {
        return std::string(test_run ? " -t" : "") + (existing ? " over existing files" : "") + (overwrite ? " -o" : "");
    }
};

class FaultInjection : public ::testing::Test {
public:
    void SetUp() override {
        skip_leak_check_in_children();
        archive_ = sample_archive(contents_, 60000);
        sfx_ = pack::make_sfx(pack::read_file(FAULT_STUB), archive_);
        // Every entry once extracted, as a run over existing files finds them.
        RunResult clean = run("", Mode{}, extracted_);
        ASSERT_EQ(clean.status, 0) << describe(clean);
    }

    // Runs the fault stub with the faults given in dir (fresh, or for a run over existing
    // files holding what a clean run extracted).
    // With old_contents, every existing file holds other bytes than the archive's.
    RunResult run(const std::string& faults, const Mode& mode, TempDir& dir, bool old_contents = false) {
        pack::write_file((dir / "sfx").string(), sfx_, true);
        if (mode.existing)
            fs::copy(extracted_ / "out", dir / "out", fs::copy_options::recursive);
        else
            fs::create_directory(dir / "out");
        if (old_contents)
            for (const auto& [name, bytes] : contents_.files) pack::write_file((dir / "out" / name).string(), old_of(name));
        ScopedEnv fault("VEZ_FAULT", faults);
        return run_program(dir / "sfx", mode.arguments(), dir / "out");
    }

    static pack::Bytes old_of(const std::string& name) { return bytes_of("the old " + name + "\n"); }

    // How many operations of each counted kind a run without faults makes, and its status.
    std::map<std::string, int> operation_counts(const Mode& mode, int& status) {
        TempDir dir;
        fs::path report = dir.path().parent_path() / (dir.path().filename().string() + ".counts");
        RunResult clean;
        {
            ScopedEnv env("VEZ_FAULT_REPORT", report.string());
            clean = run("", mode, dir);
        }
        status = clean.status;
        EXPECT_TRUE(check_run(clean, contents_, dir.path(), {"sfx"}, mode.test_run).empty()) << describe(clean);
        std::map<std::string, int> counts;
        std::ifstream in(report);
        std::string kind;
        int n = 0;
        while (in >> kind >> n) counts[kind] = n;
        fs::remove(report);
        return counts;
    }

    // Every operation of every kind made to fail in turn; returns the number of runs.
    int sweep_kinds(const Mode& mode);

protected:
    pack::Bytes archive_;
    pack::Bytes sfx_;
    ArchiveContents contents_;
    TempDir extracted_;
};

struct FaultKind {
    const char* name;     // as VEZ_FAULT names it
    const char* counter;  // the operations it counts
    // What the run must end with when the fault hits (the ending alone when message is empty).
    Ending ending;
    const char* message;
};

// The last line each kind of fault leads to; Unknown where several endings are sound.
const FaultKind KINDS[] = {
    {"read", "read", Ending::Fatal, "Can't read file!  Damaged file?"},
    {"short-read", "read", Ending::Unknown, ""},
    {"seek", "seek", Ending::Unknown, ""},
    {"open", "open", Ending::Unknown, ""},
    {"write", "write", Ending::Fatal, "Can't write file!  Disk full?"},
    {"short-write", "write", Ending::Fatal, "Can't write file!  Disk full?"},
    {"create", "create", Ending::FoundErrors, "Found error(s)!"},
    {"mkdir", "mkdir", Ending::Unknown, ""},
    {"rename", "rename", Ending::Fatal, "Can't write file!  Disk full?"},
    {"break", "poll", Ending::Break, "Ctl Break!"},
};

int FaultInjection::sweep_kinds(const Mode& mode) {
    int clean_status = -1;
    std::map<std::string, int> counts = operation_counts(mode, clean_status);
    int runs = 0;
    for (const FaultKind& kind : KINDS) {
        int total = counts[kind.counter];
        bool makes_files = kind.ending == Ending::FoundErrors || std::string(kind.counter) == "write" ||
                           std::string(kind.counter) == "mkdir";
        if (mode.test_run && makes_files) {
            EXPECT_EQ(total, 0) << kind.name << ": a test run must create and write nothing";
        }
        std::vector<int> aims;
        for (int n = 1; n <= total; n += static_cast<int>(SWEEP_STRIDE)) aims.push_back(n);
        aims.push_back(total + 1);  // past the last operation: the fault never hits, the run is clean
        for (int n : aims) {
            TempDir dir;
            std::string fault = std::string(kind.name) + ":" + std::to_string(n);
            RunResult result = run(fault, mode, dir);
            ++runs;
            std::vector<std::string> faults = check_run(result, contents_, dir.path(), {"sfx"}, mode.test_run);
            RunReport report = read_report(result.output);
            if (n > total) {
                if (result.status != clean_status) faults.push_back("a fault past the last operation changed the run");
            } else if (kind.ending != Ending::Unknown) {
                if (report.ending != kind.ending || !report.last_line.ends_with(kind.message))
                    faults.push_back("expected the ending \"" + std::string(kind.message) + "\"");
            }
            if (std::string(kind.name) == "open" && n == 1 && report.ending != Ending::CantOpen)
                faults.push_back("the program's own file failed to open, but the run went on");
            EXPECT_TRUE(faults.empty()) << fault << mode.name() << ": " << ::testing::PrintToString(faults) << "\n"
                                        << describe(result);
        }
    }
    return runs;
}

TEST_F(FaultInjection, EveryOperationFailsInTurnInNormalRuns) {
    int status = -1;
    std::map<std::string, int> counts = operation_counts(Mode{}, status);
    // The sample makes every kind of operation at least once.
    for (const char* counter : {"open", "read", "write", "create", "seek", "mkdir", "poll"})
        EXPECT_GT(counts[counter], 0) << counter;
    int runs = sweep_kinds(Mode{});
    std::cout << "normal runs with a fault injected: " << runs << "\n";
}

TEST_F(FaultInjection, EveryOperationFailsInTurnInTestRuns) {
    int runs = sweep_kinds(Mode{.test_run = true});
    std::cout << "test runs with a fault injected: " << runs << "\n";
}

// Over existing files every entry is skipped by a seek past its data, or with "-o" replaced.
TEST_F(FaultInjection, EveryOperationFailsInTurnOverExistingFiles) {
    int runs = sweep_kinds(Mode{.existing = true});
    runs += sweep_kinds(Mode{.existing = true, .overwrite = true});
    std::cout << "runs over existing files with a fault injected: " << runs << "\n";
}

// The third write is the first chunk of B.BIN's second 26624 bytes (the first is D/A.TXT):
// the disk fills inside B.BIN, which must go, while the complete D/A.TXT stays.
TEST_F(FaultInjection, FullDiskDeletesThePartFileAndKeepsTheCompleteOnes) {
    for (const char* fault : {"write:3", "short-write:3", "short-write:2"}) {
        TempDir dir;
        RunResult result = run(fault, Mode{}, dir);
        EXPECT_EQ(result.status, 2) << fault;
        EXPECT_TRUE(result.output.ends_with("\nCan't write file!  Disk full?\n")) << fault << describe(result);
        EXPECT_FALSE(fs::exists(dir / "out" / "B.BIN")) << fault;
        EXPECT_EQ(pack::read_file((dir / "out" / "D" / "A.TXT").string()), contents_.files.at("D/A.TXT")) << fault;
        EXPECT_FALSE(fs::exists(dir / "out" / "E.TXT")) << fault;
    }
}

// A break at any poll on B.BIN's line ends the run there with "Ctl Break!" and status 1.
// Until its last chunk is written and its date and attributes are set B.BIN is deleted; a
// break at the verdict finds it finished, and it stays whole. D/A.TXT stays in every case.
TEST_F(FaultInjection, BreakInsideAnEntryDeletesItsFileUnlessItIsFinished) {
    int status = -1;
    std::map<std::string, int> counts = operation_counts(Mode{}, status);
    int deleted = 0;
    int kept = 0;
    for (int n = 1; n <= counts["poll"]; ++n) {
        TempDir dir;
        RunResult result = run("break:" + std::to_string(n), Mode{}, dir);
        std::string::size_type line = result.output.rfind("Extracting B.BIN");
        if (line == std::string::npos || result.output.find('\n', line) != result.output.size() - 1) continue;
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(result.output.ends_with("Ctl Break!\n")) << describe(result);
        bool finished = result.output.find("...", line) != std::string::npos;
        if (finished) {
            ++kept;
            EXPECT_EQ(pack::read_file((dir / "out" / "B.BIN").string()), contents_.files.at("B.BIN"));
        } else {
            ++deleted;
            EXPECT_FALSE(fs::exists(dir / "out" / "B.BIN")) << describe(result);
        }
        EXPECT_TRUE(fs::exists(dir / "out" / "D" / "A.TXT"));
    }
    // The name, its filler, the blank and two dots; then the verdict and the line end.
    EXPECT_GE(deleted, 10);
    EXPECT_EQ(kept, 2);
}

// With -o an old file is replaced by the entry's complete and verified contents or not at all:
// a full disk, a break or a failed rename anywhere leaves every old file as it was (or, for
// the entries done before, as the archive has it) and no file of another name behind.
TEST_F(FaultInjection, OverwriteReplacesAnOldFileWholeOrNotAtAll) {
    int status = -1;
    const Mode mode{.existing = true, .overwrite = true};
    std::map<std::string, int> counts = operation_counts(mode, status);
    int old_kept = 0;
    int replaced = 0;
    const std::pair<const char*, const char*> kinds[] = {
        {"write", "write"}, {"short-write", "write"}, {"break", "poll"}, {"rename", "rename"}};
    for (const auto& [kind, counter] : kinds) {
        EXPECT_GT(counts[counter], 0) << counter;
        for (int n = 1; n <= counts[counter]; ++n) {
            TempDir dir;
            const std::string fault = std::string(kind) + ":" + std::to_string(n);
            RunResult result = run(fault, mode, dir, true);
            EXPECT_NE(result.status, 0) << fault << describe(result);
            std::set<std::string> names;
            for (const auto& item : fs::recursive_directory_iterator(dir / "out"))
                if (item.is_regular_file()) names.insert(fs::relative(item.path(), dir / "out").generic_string());
            std::set<std::string> expected_names;
            for (const auto& [name, bytes] : contents_.files) {
                expected_names.insert(name);
                pack::Bytes now = pack::read_file((dir / "out" / name).string());
                if (now == old_of(name)) {
                    ++old_kept;
                } else {
                    EXPECT_EQ(now, bytes) << fault << ": " << name << " is neither the old file nor the new one";
                    ++replaced;
                }
            }
            EXPECT_EQ(names, expected_names) << fault;
        }
    }
    EXPECT_GT(old_kept, 0);
    EXPECT_GT(replaced, 0);
}

// Console output failures are never reported and change nothing: with standard output on a
// full device, or closed (so that the files the stub opens could take its number), every
// entry is extracted whole and the status is 0.
TEST_F(FaultInjection, FullOrClosedStandardOutputChangesNothing) {
    for (bool closed : {false, true}) {
        TempDir dir;
        pack::write_file((dir / "sfx").string(), sfx_, true);
        fs::create_directory(dir / "out");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (chdir((dir / "out").c_str()) != 0) _exit(127);
            if (closed) {
                close(1);
            } else {
                int full = open("/dev/full", O_WRONLY);
                if (full < 0 || dup2(full, 1) < 0) _exit(127);
            }
            std::string program = (dir / "sfx").string();
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << (closed ? "closed" : "full");
        EXPECT_EQ(WEXITSTATUS(status), 0) << (closed ? "closed" : "full");
        for (const auto& [name, bytes] : contents_.files)
            EXPECT_EQ(pack::read_file((dir / "out" / name).string()), bytes) << name << (closed ? " closed" : " full");
    }
}

}  // namespace
}  // namespace vez::test
