// The run as a whole: switches, the banner, the own file, the archive pass, the exit status.
#pragma once

#include <stdint.h>

#include "extract/extract.h"
#include "platform/platform.h"

namespace vez {

// The run's counters, written by the entry loop only: wide enough for any archive (the
// summary counts past 65535), and the error and skip counts stop at their largest value, so
// that failures never read as none.
struct RunTally {
    uint32_t error_count;
    uint32_t skip_count;
    uint32_t extracted_count;
};

// Native hosts allow paths as long as their systems do; DOS paths are short.
constexpr int OWN_PATH_SIZE = FAST_PATHS ? 4096 : 512;
inline constexpr char DEFAULT_PROGRAM_NAME[] = "ZOVARA.EXE";

constexpr uint8_t MAX_BUILTIN_COMMAND = 80;
constexpr char BUILTIN_COMMAND_MARK = ')';
constexpr char BUILTIN_COMMAND_END = '}';

// The driver's state, written here only: options (extract.h) while the arguments are judged,
// the tally in the entry loop, own_path once before the archive is opened, and the built-in
// command line's tokens once (target_dir may refer to one of them for the whole run).
extern RunTally run_tally;
extern char own_path[OWN_PATH_SIZE];
extern char builtin_command_buffer[MAX_BUILTIN_COMMAND + 2];

// True when the argument is a good switch or target directory; applies it to options.
bool parse_argument(const char* argument);
// Applies a built-in command line at the start of comment; returns where printing starts.
const char* apply_builtin_command(const char* comment);
void determine_own_path();
void process_archive(int argument_count);
void on_break();
void cleanup_on_exit();
// Counts how an entry ended.
void count_outcome(EntryOutcome outcome);
// Everything above and below goes back to its state at process start (a new in-process run).
void reset_stub();
// Steps of main after the argument verdict: returns the exit status of a normal end.
int run(int argument_count, char** arguments);

}  // namespace vez
