// The run as a whole: switches, the banner, the own file, the archive pass, the exit status.
#pragma once

#include <stdint.h>

namespace vez {

struct Options {
    uint8_t test_only;
    uint8_t overwrite;
    uint8_t no_skip_count;
    const char* target_dir;  // refers to an argument or a token of the built-in command line
};

struct RunTally {
    uint16_t error_count;
    uint16_t skip_count;
    uint16_t extracted_count;
};

constexpr int EXIT_STATUS_OK = 0;
constexpr int EXIT_STATUS_WARNING = 1;
constexpr int EXIT_STATUS_ERROR = 2;
constexpr int OWN_PATH_SIZE = 512;
inline constexpr char DEFAULT_PROGRAM_NAME[] = "ZOVARA.EXE";

constexpr uint8_t MAX_BUILTIN_COMMAND = 80;
constexpr char BUILTIN_COMMAND_MARK = ')';
constexpr char BUILTIN_COMMAND_END = '}';

extern Options options;
extern RunTally run_tally;
extern char own_path[OWN_PATH_SIZE];
extern int archive_file;
extern char builtin_command_buffer[MAX_BUILTIN_COMMAND + 2];

// True when the argument is a good switch or target directory; applies it to options.
bool parse_argument(const char* argument);
// Applies a built-in command line at the start of comment; returns where printing starts.
const char* apply_builtin_command(const char* comment);
void determine_own_path();
void process_archive(int argument_count);
void on_break();
void cleanup_on_exit();
// Steps of main after the argument verdict: returns the exit status of a normal end.
int run(int argument_count, char** arguments);

}  // namespace vez
