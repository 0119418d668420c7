// What every run of the stub must keep, however damaged its archive or its system: shared by
// the fault-injection and the damage-sweep tests.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "sfx_run.h"

namespace vez::test {

// The entries of an archive as the writer was given them: host-style relative paths (with
// "/") to their bytes, and the directories.
struct ArchiveContents {
    std::map<std::string, pack::Bytes> files;
    std::set<std::string> directories;
};

// Sanitizer builds run the stub many times slower: their sweeps take every SWEEP_STRIDE-th
// case only (the release build takes all of them).
#ifdef VEZ_SWEEP_STRIDE
inline constexpr std::size_t SWEEP_STRIDE = VEZ_SWEEP_STRIDE;
#else
inline constexpr std::size_t SWEEP_STRIDE = 1;
#endif

// The stub allocates nothing, so a leak check at each of its exits only costs time: turns it
// off for the processes this one starts.
void skip_leak_check_in_children();

// True when the writer can make compressed entries.
bool can_compress();

// A small archive for damage tests: a comment, a directory, a file inside it, a stored file of
// stored_size bytes (one progress mark per 26624), and when the writer can compress, a
// compressed text of text_size bytes and a compressed binary; then a last small stored
// file. contents receives what was packed.
pack::Bytes sample_archive(ArchiveContents& contents, std::size_t stored_size, std::size_t text_size = 60000);

// Where each entry's data lies in an archive (offsets from its first byte), as its headers
// say; for an archive without extended headers.
struct DataRegion {
    std::size_t start;
    std::size_t end;
    bool compressed;
};
std::vector<DataRegion> data_regions(const pack::Bytes& archive);

// How a run ended, read from its last line.
enum class Ending { Summary, FoundErrors, Fatal, Break, CantOpen, Unknown };

struct RunReport {
    Ending ending = Ending::Unknown;
    std::string last_line;
    std::set<std::string> ok;         // entries whose line ended " OK" (host-style paths)
    std::set<std::string> completed;  // " OK" or " Data error!"
};

RunReport read_report(const std::string& output);

// Checks one run of the stub whose file lies in root and which extracted into root/out (in
// a test run: which had root/out as its current directory, and must leave it empty):
// - it exited with 0, 1 or 2 and no signal, and its last line is one of the stub's endings
//   with the status that belongs to it;
// - every entry reported " OK" has exactly the bytes it was packed with (a test run: is one
//   of the packed entries);
// - every file in root/out was carried to its end by the run (" OK" or " Data error!") or
//   holds exactly its packed bytes (it was there before, or a break at its verdict found it
//   finished), so nothing partial is left after a fatal end or a break;
// - nothing was made in root but the files the test put there.
// Returns the faults found, empty when none.
std::vector<std::string> check_run(const RunResult& run, const ArchiveContents& contents,
                                   const std::filesystem::path& root, const std::set<std::string>& root_files,
                                   bool test_run);

// One line describing a run, for failure messages.
std::string describe(const RunResult& run);

}  // namespace vez::test
