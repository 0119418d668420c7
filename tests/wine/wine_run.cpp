/*
 * Builds one batch file that runs every added program in turn under wine's cmd, then reads each
 * run's results back from the host directories the runs wrote them to. add writes the program into
 * the run's own directory and records its arguments, so every add must come before run. run writes
 * RUN.BAT, starts wine through env and timeout, and fills one WineResult per added run, in the
 * order they were added. Paths given to Windows are host paths rewritten onto drive Z:, and
 * attrib's output is turned back into host-relative names.
 */
#include "wine_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "batch_runs.h"

namespace vez::test {

namespace fs = std::filesystem;

namespace {

constexpr char PROGRAM_NAME[] = "SFX.EXE";
constexpr char BATCH_NAME[] = "RUN.BAT";

std::string prefix() {
#ifdef VEZ_WINE_PREFIX
    return VEZ_WINE_PREFIX;
#else
    return (fs::temp_directory_path() / "vez-wine-prefix").string();
#endif
}

// What wine needs to run headless and quietly in the build's prefix: no display, no
// installers for .NET or a browser engine, no debug channels, no menu entries.
std::vector<std::string> wine_environment() {
    // Passed to /usr/bin/env: each -u removes the variable after it, and an empty value in
    // WINEDLLOVERRIDES turns the listed libraries off.
    return {"-u",
            "DISPLAY",
            "-u",
            "WAYLAND_DISPLAY",
            "WINEDEBUG=-all",
            "WINEPREFIX=" + prefix(),
            "WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe="};
}

// attrib's line: the letters, then the path. Letters sorted, path relative to root.
void parse_attributes(const std::string& text, const std::string& root, std::map<std::string, std::string>& out) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Lines that don't name the root are skipped. With root "Z:\d\RUN\", the line "A   R
        // Z:\d\RUN\S\F.TXT" yields the entry "S/F.TXT" -> "AR".
        std::size_t at = line.find(root);
        if (at == std::string::npos) continue;
        std::string letters;
        for (char c : line.substr(0, at))
            if (c != ' ') letters += c;
        std::sort(letters.begin(), letters.end());
        std::string name = line.substr(at + root.size());
        std::replace(name.begin(), name.end(), '\\', '/');
        out[name] = letters;
    }
}

}  // namespace

std::string windows_stub_path() {
#ifdef VEZ_WINDOWS_STUB_PATH
    return VEZ_WINDOWS_STUB_PATH;
#else
    return {};
#endif
}

pack::Bytes windows_stub_bytes() { return pack::read_file(windows_stub_path()); }

std::string missing_for_wine() {
    if (windows_stub_path().empty()) return "no Windows stub in this build (it needs x86_64-w64-mingw32-g++)";
    if (on_path("wine").empty()) return "wine is not installed (scripts/setup.sh installs wine and wine64)";
    return "";
}

std::string windows_path(const fs::path& path) {
    // Example: /tmp/a/../b becomes Z:\tmp\b.
    std::string text = "Z:" + fs::absolute(path).lexically_normal().string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

fs::path WineSession::home(std::size_t run) const { return drive_ / run_directory_name(run); }

std::size_t WineSession::add(const pack::Bytes& program, const std::vector<std::string>& arguments) {
    // The index is the count of runs before this add, so runs are numbered from 0 in the order
    // added, and arguments_[run] stays in step with it.
    std::size_t run = arguments_.size();
    check_batch_run(run, arguments, " \t<>|%\"^&");
    fs::create_directories(home(run) / "RUN");
    pack::write_file((home(run) / PROGRAM_NAME).string(), program);
    arguments_.push_back(arguments);
    return run;
}

fs::path WineSession::working_directory(std::size_t run) const { return home(run) / "RUN"; }

std::string WineSession::program_path(std::size_t run) const { return windows_path(home(run) / PROGRAM_NAME); }

// Each run leaves its console output in OUT.TXT beside the program, its status in ST.TXT and
// on request what attrib reports for its working directory in ATTR.TXT.
std::string WineSession::batch() const {
    std::string text = "@echo off\r\n";
    for (std::size_t run = 0; run < arguments_.size(); ++run) {
        text += "cd /d " + windows_path(working_directory(run)) + "\r\n";
        text += batch_run_line(PROGRAM_NAME, arguments_[run]);
        text += "echo %ERRORLEVEL% > ..\\ST.TXT\r\n";
        if (record_attributes_) text += "attrib /s > ..\\ATTR.TXT\r\n";
    }
    // The batch itself ends with exit 0, so a nonzero session status in run comes from wine or
    // timeout, not from one of the runs.
    return text + "exit 0\r\n";
}

void WineSession::run() {
    ASSERT_EQ(missing_for_wine(), "");
    pack::write_file((drive_ / BATCH_NAME).string(), bytes_of(batch()));
    std::vector<std::string> command = wine_environment();
    // The limit grows with the number of runs: 10 runs give 140 seconds, after which timeout kills
    // wine.
    std::string seconds = std::to_string(120 + 2 * arguments_.size());
    for (const std::string& part :
         {std::string("timeout"), std::string("-s"), std::string("KILL"), seconds, on_path("wine"), std::string("cmd"),
          std::string("/c"), windows_path(drive_ / BATCH_NAME)})
        command.push_back(part);
    RunResult session = run_program("/usr/bin/env", command, drive_.path());
    log_ = session.output + session.errors;
    ASSERT_EQ(session.status, 0) << "wine did not end normally:\n" << log_;

    // Results are rebuilt from scratch. A run whose ST.TXT is missing, or holds anything but
    // digits, blanks and line ends, keeps status -1.
    results_.assign(arguments_.size(), WineResult{});
    for (std::size_t run = 0; run < arguments_.size(); ++run) {
        WineResult& result = results_[run];
        fs::path dir = home(run);
        if (fs::exists(dir / "ST.TXT")) {
            std::string status = read_text(dir / "ST.TXT");
            if (!status.empty() && status.find_first_not_of("0123456789 \r\n") == std::string::npos)
                result.status = std::stoi(status);
        }
        if (fs::exists(dir / "OUT.TXT")) result.output = read_text(dir / "OUT.TXT");
        result.files = tree_of(dir / "RUN");
        if (fs::exists(dir / "ATTR.TXT"))
            parse_attributes(read_text(dir / "ATTR.TXT"), windows_path(working_directory(run)) + "\\",
                             result.attributes);
    }
}

}  // namespace vez::test
