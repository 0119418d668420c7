#include "dosbox_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "batch_runs.h"

namespace vez::test {

namespace fs = std::filesystem;

namespace {

constexpr char PROGRAM_NAME[] = "SFX.EXE";
constexpr int HIGHEST_STATUS = 4;
constexpr char BATCH_NAME[] = "RUN.BAT";  // dosbox_x_run.js runs it by this name
constexpr char END_MARK[] = "VEZ-RUN-ENDED";
constexpr int RUNNER_EMULATOR_FAILED = 3;  // dosbox_x_run.js

// Nothing slow: no sound, no window, the fastest emulated CPU.
constexpr char DOSBOX_CONFIGURATION[] =
    "[sdl]\noutput=surface\n"
    "[dosbox]\nmachine=svga_s3\nmemsize=16\n"
    "[cpu]\ncore=auto\ncycles=max\n"
    "[mixer]\nnosound=true\n"
    "[speaker]\npcspeaker=false\ntandy=off\n"
    "[midi]\nmpu401=none\nmididevice=none\n";

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Where scripts/setup.sh installs the "emulators" package: VEZ_EMULATORS_DIR, or
// ~/.cache/vez/emulators.
fs::path emulators_directory() {
    if (const char* dir = std::getenv("VEZ_EMULATORS_DIR"); dir != nullptr && *dir != 0) return dir;
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr ? home : "/") / ".cache" / "vez" / "emulators";
}

// Runs a program found on PATH with the arguments, mtools' checks of the image geometry off.
RunResult run_tool(const std::vector<std::string>& command, const fs::path& cwd) {
    std::vector<std::string> arguments = {"MTOOLS_SKIP_CHECK=1"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    return run_program("/usr/bin/env", arguments, cwd);
}

}  // namespace

std::string dos_stub_path() {
#ifdef VEZ_DOS_STUB_PATH
    return VEZ_DOS_STUB_PATH;
#else
    return {};
#endif
}

pack::Bytes dos_stub_bytes() { return pack::read_file(dos_stub_path()); }

std::string missing_for(Emulator emulator) {
    if (dos_stub_path().empty()) return "no DOS stub in this build (it needs clang and ld.lld)";
    if (emulator == Emulator::DosBox)
        return on_path("dosbox").empty() ? "dosbox is not installed (scripts/setup.sh installs it)" : "";
    if (on_path("node").empty()) return "node is not installed (scripts/setup.sh installs it)";
    if (on_path("mformat").empty() || on_path("mcopy").empty())
        return "mtools is not installed (scripts/setup.sh installs it)";
    if (!fs::exists(emulators_directory() / "node_modules" / "emulators" / "package.json"))
        return "the emulators package is not in " + emulators_directory().string() + " (scripts/setup.sh installs it)";
    return "";
}

std::string DosSession::directory(std::size_t run) const { return run_directory_name(run); }

std::size_t DosSession::add(const pack::Bytes& program, const std::vector<std::string>& arguments) {
    std::size_t run = arguments_.size();
    check_batch_run(run, arguments, " \t<>|%\"");
    fs::path home = drive_ / directory(run);
    fs::create_directories(home / "RUN");
    pack::write_file((home / PROGRAM_NAME).string(), program);
    arguments_.push_back(arguments);
    return run;
}

fs::path DosSession::working_directory(std::size_t run) const { return drive_ / directory(run) / "RUN"; }

std::string DosSession::program_path(std::size_t run) const {
    return std::string(emulator_ == Emulator::DosBox ? "C" : "D") + ":\\" + directory(run) + "\\" + PROGRAM_NAME;
}

// Each run leaves its console output in OUT.TXT beside the program, and in ST.TXT one line for
// each status from 1 up to its own, then "end". (DOSBox makes the file of a redirection on
// an "if" line even when the condition fails, so the status cannot be written as a number.)
std::string DosSession::batch() const {
    // "echo off", not "@echo off": the latter brings DOSBox-X (emulators 8.4.2) down in about
    // one run of four.
    std::string text = "echo off\r\n";
    for (std::size_t run = 0; run < arguments_.size(); ++run) {
        text += "cd \\" + directory(run) + "\\RUN\r\n";
        text += batch_run_line(PROGRAM_NAME, arguments_[run]);
        for (int status = 1; status <= HIGHEST_STATUS; ++status)
            text += "if errorlevel " + std::to_string(status) + " echo x>> ..\\ST.TXT\r\n";
        text += "echo end>> ..\\ST.TXT\r\n";
    }
    return text + "cd \\\r\necho " + END_MARK + "\r\nexit\r\n";
}

void DosSession::run() {
    std::string missing = missing_for(emulator_);
    ASSERT_EQ(missing, "");
    ASSERT_TRUE(break_after_.empty() || emulator_ == Emulator::DosBoxX) << "keys are pressed under DOSBox-X only";
    write_text(drive_ / BATCH_NAME, batch());
    if (emulator_ == Emulator::DosBox)
        run_dosbox();
    else
        run_dosbox_x();
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;

    results_.assign(arguments_.size(), DosResult{});
    for (std::size_t run = 0; run < arguments_.size(); ++run) {
        DosResult& result = results_[run];
        fs::path home = drive_ / directory(run);
        std::string status = fs::exists(home / "ST.TXT") ? read_text(home / "ST.TXT") : "";
        if (status.ends_with("end\r\n")) {
            result.status = 0;
            for (std::size_t at = status.find("x\r\n"); at != std::string::npos; at = status.find("x\r\n", at + 1))
                ++result.status;
        }
        if (fs::exists(home / "OUT.TXT")) result.output = read_text(home / "OUT.TXT");
        result.files = tree_of(home / "RUN");
    }
}

void DosSession::run_dosbox() {
    TempDir settings;  // outside drive C:, so that no run sees it; also DOSBox's home
    write_text(settings / "dosbox.conf", DOSBOX_CONFIGURATION);
    std::string seconds = std::to_string(60 + 2 * arguments_.size());
    RunResult session =
        run_program("/usr/bin/env",
                    {"HOME=" + settings.path().string(), "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "timeout",
                     "-s", "KILL", seconds, on_path("dosbox"), "-conf", (settings / "dosbox.conf").string(), "-c",
                     "mount c \"" + drive_.path().string() + "\"", "-c", "c:", "-c", BATCH_NAME},
                    settings.path());
    log_ = session.output + session.errors;
    ASSERT_EQ(session.status, 0) << "DOSBox did not end normally:\n" << log_;
}

// The drive's files go onto a fresh FAT16 image (with their modification times), DOSBox-X
// runs the batch from it, and the image's contents replace the drive's afterwards.
void DosSession::run_dosbox_x() {
    TempDir work;
    fs::path image = work / "hd.img";
    RunResult made = run_tool(
        {"mformat", "-i", image.string(), "-C", "-T", "32768", "-h", "4", "-s", "32", "-H", "0", "-c", "1", "::"},
        work.path());
    ASSERT_EQ(made.status, 0) << made.output << made.errors;
    std::vector<std::string> copy = {"mcopy", "-s", "-m", "-i", image.string()};
    for (const auto& entry : fs::directory_iterator(drive_.path())) copy.push_back(entry.path().string());
    copy.push_back("::");
    RunResult copied = run_tool(copy, work.path());
    ASSERT_EQ(copied.status, 0) << copied.output << copied.errors;

    std::string seconds = std::to_string(60 + 2 * arguments_.size());
    fs::path fresh = work / "fresh.img";
    fs::copy_file(image, fresh);
    RunResult session;
    // The emulator itself (a WebAssembly build) fails now and then with a RuntimeError
    // ("unreachable", "null function"): in about one session of fifteen, and one of three that
    // presses keys. Such a session is run again; when every attempt fails so, the test is
    // skipped rather than failed, as nothing of the stub was shown.
    const int attempts = break_after_.empty() ? 3 : 6;
    bool crashed = false;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        fs::copy_file(fresh, image, fs::copy_options::overwrite_existing);
        std::vector<std::string> command = {"node", VEZ_DOSBOX_X_RUNNER, emulators_directory().string(), image.string(),
                                            seconds};
        if (!break_after_.empty()) command.push_back(break_after_);
        session = run_tool(command, work.path());
        crashed = session.status == RUNNER_EMULATOR_FAILED;
        if (!crashed) break;
    }
    log_ = session.output + session.errors;
    if (crashed) GTEST_SKIP() << "DOSBox-X failed in each of " << attempts << " attempts, last: " << log_;
    ASSERT_EQ(session.status, 0) << "DOSBox-X did not end normally:\n" << log_;

    disk_ = read_fat16(pack::read_file(image.string()));
    for (const auto& entry : fs::directory_iterator(drive_.path())) fs::remove_all(entry.path());
    for (const auto& [name, entry] : disk_) {
        if (entry.directory)
            fs::create_directories(drive_ / name);
        else
            pack::write_file((drive_ / name).string(), bytes_of(entry.contents));
    }
}

std::map<std::string, FatEntry> DosSession::disk_entries(std::size_t run) const {
    std::string prefix = directory(run) + "/RUN/";
    std::map<std::string, FatEntry> entries;
    for (const auto& [name, entry] : disk_)
        if (name.starts_with(prefix)) entries[name.substr(prefix.size())] = entry;
    return entries;
}

std::string as_dos_output(const std::string& posix_output, const std::string& dos_program) {
    std::string out;
    std::size_t start = 0;
    while (start < posix_output.size()) {
        std::size_t end = posix_output.find('\n', start);
        std::string line = posix_output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.starts_with("Processing archive: ")) line = "Processing archive: " + dos_program;
        out += line;
        if (end == std::string::npos) break;
        out += "\r\n";
        start = end + 1;
    }
    return out;
}

}  // namespace vez::test
