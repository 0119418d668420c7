/*
 * Helpers for the damage sweeps that build a sample archive and record what went into it, locate
 * each entry's data by walking the archive's headers, read the stub's output into an ending and
 * sets of finished entries, and check one run against all of these. sample_archive fills an
 * ArchiveContents. check_run later compares that record with the report from read_report and with
 * the files under root/out. Names from the writer, from output lines and from disk all pass
 * through '/' separators, so they compare equal as set and map keys.
 */
#include "sweep_support.h"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <sstream>

#ifdef VEZ_HAVE_COMPRESSOR
#include "compressor.h"
#endif

namespace vez::test {

namespace fs = std::filesystem;

namespace {

// The whole last lines that read_report classes as Ending::Fatal; a line matches only if it is
// exactly one of these.
const std::array<std::string, 6> FATAL_MESSAGES = {
    "Bad parameter",
    "Bad archive header",
    "Header data error!",
    "Can't read file!  Damaged file?",
    "Can't write file!  Disk full?",
    "Bad file data",
};

// getline drops each '\n', so a trailing newline adds no empty line, and empty output gives an
// empty vector.
std::vector<std::string> lines_of(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Backslashes become '/', so "D\\A.TXT" turns into "D/A.TXT", the form used as a key in
// ArchiveContents and RunReport.
std::string host_name(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Each byte is taken from the upper bits of a linear congruential state, so different seeds give
// different but reproducible contents.
pack::Bytes pattern(std::size_t size, std::uint32_t seed) {
    pack::Bytes bytes(size);
    for (auto& b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(seed >> 23);
    }
    return bytes;
}

// Words in a random order for the first 600 bytes, then that passage over and over: literals,
// then long matches, in a few hundred bytes of compressed data.
pack::Bytes text(std::size_t size) {
    // Picks one of the seven words per step until the passage reaches at least 600 bytes; the last
    // word may carry it a little past 600.
    static const std::string words[] = {"archive ", "window ", "stub ", "entry ", "header ", "\n", "data "};
    std::string passage;
    std::uint32_t seed = 7;
    while (passage.size() < 600) {
        seed = seed * 1103515245u + 12345u;
        passage += words[(seed >> 16) % 7];
    }
    std::string out;
    while (out.size() < size) out += passage;
    // Cuts the final repetition short, so text(100) is the first 100 bytes of the passage and
    // text(0) is empty.
    out.resize(size);
    return pack::Bytes(out.begin(), out.end());
}

// Records the entry under its host-style name so that later checks can look it up by the path the
// stub prints.
void add(pack::ArchiveWriter& writer, ArchiveContents& contents, const std::string& name, const pack::Bytes& data,
         std::uint8_t method) {
    writer.add_file(name, data, pack::EntryOptions{.method = method});
    contents.files[host_name(name)] = data;
}

}  // namespace

// Keeps any options already set, joined with ':', and overwrites the variable; only processes
// started after this call see the change.
void skip_leak_check_in_children() {
    const char* current = getenv("ASAN_OPTIONS");
    std::string options = current != nullptr ? std::string(current) + ":" : std::string();
    setenv("ASAN_OPTIONS", (options + "detect_leaks=0").c_str(), 1);
}

bool can_compress() {
#ifdef VEZ_HAVE_COMPRESSOR
    return true;
#else
    return false;
#endif
}

// Entries are appended to contents, not replacing anything already there, so callers pass a fresh
// record.
pack::Bytes sample_archive(ArchiveContents& contents, std::size_t stored_size, std::size_t text_size) {
    pack::ArchiveWriter writer("Damage test.\n");
    writer.add_directory("D");
    contents.directories.insert("D");
    add(writer, contents, "D\\A.TXT", text(100), pack::METHOD_STORED);
    add(writer, contents, "B.BIN", pattern(stored_size, 1), pack::METHOD_STORED);
    if (can_compress()) {
        add(writer, contents, "C.TXT", text(text_size), pack::METHOD_COMPRESSED);
        add(writer, contents, "R.BIN", pattern(300, 2), pack::METHOD_COMPRESSED);
    }
    add(writer, contents, "E.TXT", text(30), pack::METHOD_STORED);
    return writer.finish();
}

// get reads a little-endian value of width bytes; archive.at throws if a header points past the
// end. Worked example: a header at 0 with a basic size of 30 gives basic=4 and data=40.
std::vector<DataRegion> data_regions(const pack::Bytes& archive) {
    auto get = [&](std::size_t at, int width) {
        std::uint32_t value = 0;
        for (int i = width - 1; i >= 0; --i) value = value << 8 | archive.at(at + static_cast<std::size_t>(i));
        return value;
    };
    std::vector<DataRegion> regions;
    std::size_t at = 0;
    for (bool main_header = true;; main_header = false) {
        std::uint32_t size = get(at + 2, 2);
        // A basic header size of 0 marks the end of the archive and stops the walk.
        if (size == 0) break;
        std::size_t basic = at + 4;
        std::size_t data = basic + size + 4 + 2;  // CRC and the terminator of no extended headers
        std::uint32_t length = get(basic + 12, 4);
        if (!main_header) regions.push_back({data, data + length, archive.at(basic + 5) != 0});
        // The main header is followed at once by the next header, so its length field is not used
        // for the step; a file header is followed by its data.
        at = main_header ? data : data + length;
    }
    return regions;
}

RunReport read_report(const std::string& output) {
    RunReport report;
    std::vector<std::string> lines = lines_of(output);
    if (!lines.empty()) report.last_line = lines.back();
    const std::string& last = report.last_line;
    // rfind with position 0 is a prefix test; the first branch that matches decides the ending,
    // and empty output leaves Unknown.
    if (last.rfind("Extracted ", 0) == 0 && ends_with(last, " file(s)"))
        report.ending = Ending::Summary;
    else if (last == "Found error(s)!")
        report.ending = Ending::FoundErrors;
    else if (std::find(FATAL_MESSAGES.begin(), FATAL_MESSAGES.end(), last) != FATAL_MESSAGES.end())
        report.ending = Ending::Fatal;
    else if (ends_with(last, "Ctl Break!"))
        report.ending = Ending::Break;
    else if (last.rfind("Can't open ", 0) == 0)
        report.ending = Ending::CantOpen;

    for (const std::string& line : lines) {
        // "Extracting " path, filler, " ", dots, verdict; our paths hold no blanks.
        if (line.rfind("Extracting ", 0) != 0) continue;
        // Drops the 11 characters of "Extracting "; a line with no blank after the path takes the
        // whole rest as the path.
        std::string rest = line.substr(11);
        std::string path = host_name(rest.substr(0, rest.find(' ')));
        if (ends_with(rest, " OK")) {
            report.ok.insert(path);
            report.completed.insert(path);
        } else if (ends_with(rest, " Data error!")) {
            report.completed.insert(path);
        }
    }
    return report;
}

std::vector<std::string> check_run(const RunResult& run, const ArchiveContents& contents, const fs::path& root,
                                   const std::set<std::string>& root_files, bool test_run) {
    std::vector<std::string> faults;
    if (run.signal != 0) faults.push_back("ended by signal " + std::to_string(run.signal));
    if (run.status < 0 || run.status > 2) faults.push_back("exit status " + std::to_string(run.status));
    if (!run.errors.empty()) faults.push_back("wrote to the error stream: " + run.errors);

    RunReport report = read_report(run.output);
    int expected_status = -1;
    switch (report.ending) {
        // A summary allows status 1 or 0; any status other than 1 is held to 0, so a 2 after a
        // summary is a fault.
        case Ending::Summary: expected_status = run.status == 1 ? 1 : 0; break;
        case Ending::FoundErrors:
        case Ending::Fatal: expected_status = 2; break;
        case Ending::Break:
        case Ending::CantOpen: expected_status = 1; break;
        // With expected_status left at -1, no status comparison is made for an unknown ending.
        case Ending::Unknown: faults.push_back("unknown last line \"" + report.last_line + "\""); break;
    }
    if (expected_status >= 0 && run.status != expected_status)
        faults.push_back("status " + std::to_string(run.status) + " after \"" + report.last_line + "\"");

    for (const std::string& name : report.ok) {
        bool known_file = contents.files.count(name) != 0;
        bool known_directory = contents.directories.count(name) != 0;
        if (!known_file && !known_directory) {
            faults.push_back("\"" + name + "\" reported OK but was never packed");
            continue;
        }
        // A test run writes nothing, so only the name is checked against the packed entries.
        if (test_run) continue;
        fs::path on_disk = root / "out" / name;
        if (known_directory) {
            if (!fs::is_directory(on_disk)) faults.push_back("directory \"" + name + "\" reported OK is missing");
        } else if (!fs::is_regular_file(on_disk) || pack::read_file(on_disk.string()) != contents.files.at(name)) {
            faults.push_back("\"" + name + "\" reported OK differs from what was packed");
        }
    }

    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root / "out", error); it != fs::recursive_directory_iterator();
         ++it) {
        // generic_string uses '/', matching the keys in contents.
        std::string name = fs::relative(it->path(), root / "out").generic_string();
        // Only files are judged; directories left under out are never faults.
        if (it->is_directory()) continue;
        if (test_run) {
            faults.push_back("a test run left \"" + name + "\"");
        } else if (report.completed.count(name) == 0) {
            // A file that this run did not carry to its end must be whole: one that was there
            // before the run, or one a break at its verdict found finished.
            bool whole =
                contents.files.count(name) != 0 && pack::read_file(it->path().string()) == contents.files.at(name);
            if (!whole) faults.push_back("incomplete file \"" + name + "\" left behind");
        }
    }
    // Lists only the top level of root; anything there other than out and the files the test
    // placed counts as made outside the target.
    for (const auto& entry : fs::directory_iterator(root)) {
        std::string name = entry.path().filename().string();
        if (name != "out" && root_files.count(name) == 0) faults.push_back("\"" + name + "\" made outside the target");
    }
    return faults;
}

std::string describe(const RunResult& run) {
    std::string text =
        "status " + std::to_string(run.status) + ", signal " + std::to_string(run.signal) + ", output:\n" + run.output;
    // The errors section appears only when the stub wrote to its error stream.
    if (!run.errors.empty()) text += "\nerrors:\n" + run.errors;
    return text;
}

}  // namespace vez::test
