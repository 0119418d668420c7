/*
 * Judges the switches and target directory into options, finds the program's own file, opens it as
 * the archive and extracts each entry. It also applies a built-in command line from the comment,
 * tallies how entries end and turns the tallies into an exit status. run fixes the order: the CRC
 * table before any entry, and the exit hook and break handler before the archive pass.
 */
#include "driver/driver.h"

#include <string.h>

#include "archive/reader.h"
#include "checksum/crc32.h"
#include "console/console.h"
#include "console/messages.h"
#include "decode/decode.h"
#include "extract/extract.h"
#include "platform/platform.h"

namespace vez {

Options options = {0, 0, 0, ""};
RunTally run_tally;
char own_path[OWN_PATH_SIZE];

namespace {

bool ends_target_dir(char c) { return c == '\\' || c == ':' || c == SYS_ALT_SEPARATOR; }

// Saturates at 0xFFFFFFFF, so a huge number of failures stays nonzero instead of wrapping to 0.
void count(uint32_t& counter) {
    if (counter != 0xFFFFFFFFUL) ++counter;
}

}  // namespace

bool parse_argument(const char* argument) {
    if (argument[0] == '-') {
        // Only the second character is looked at, so "-nx" acts as "-n"; "-*" is accepted and
        // changes nothing.
        switch (argument[1]) {
            case '*': return true;
            case 'n':
            case 'N': options.no_skip_count = 1; return true;
            case 'o':
            case 'O': options.overwrite = 1; return true;
            case 't':
            case 'T': options.test_only = 1; return true;
            default: return false;
        }
    }
    // A second directory argument is refused once one has been taken.
    if (options.target_dir[0] != 0) return false;
    size_t length = strlen(argument);
    // An empty argument has no last character and names no directory.
    if (length == 0 || !ends_target_dir(argument[length - 1])) return false;
    // Keeps the pointer, not a copy: the argument or built-in buffer must stay unchanged for the
    // whole run.
    options.target_dir = argument;
    return true;
}

// The system's path of the program's own file. When it supplies none, or one that does not fit
// own_path, DOS looks for the default name; other hosts leave own_path empty, and the run ends
// without opening any file: a name of the user's choosing could be another archive.
void determine_own_path() {
    const char* candidate = sys_program_path();
    if (candidate == nullptr || strlen(candidate) >= OWN_PATH_SIZE)
        candidate = SYS_DEFAULT_OWN_NAME ? DEFAULT_PROGRAM_NAME : "";
    strcpy(own_path, candidate);
}

void count_outcome(EntryOutcome outcome) {
    switch (outcome) {
        case ENTRY_OK: ++run_tally.extracted_count; break;
        case ENTRY_DATA_ERROR:
            ++run_tally.extracted_count;
            count(run_tally.error_count);
            break;
        case ENTRY_SKIPPED_EXISTS:
            if (!options.no_skip_count) count(run_tally.skip_count);
            break;
        case ENTRY_SKIPPED_ERROR: count(run_tally.error_count); break;
    }
}

void process_archive(int argument_count) {
    // On hosts without a default name, an empty own_path ends the run before any open is tried.
    if ((!SYS_DEFAULT_OWN_NAME && own_path[0] == 0) || !open_archive(own_path)) {
        print(MSG_CANT_OPEN);
        print(own_path);
        print_newline();
        sys_exit(EXIT_STATUS_WARNING);
    }
    print(MSG_PROCESSING);
    print(own_path);
    print_newline();
    locate_archive();
    // A failed first header read ends the run; later reads end the entry loop when they fail.
    if (!read_header()) fatal(MSG_BAD_ARCHIVE_HEADER);
    // Any user argument at all, even "-*", disables the built-in command line.
    const char* comment = argument_count <= 1 ? apply_builtin_command(comment_buffer) : comment_buffer;
    print(comment);
    if constexpr (FAST_PATHS) sys_set_target(options.target_dir);
    while (read_header()) count_outcome(extract_entry());
    print_newline();
    char count[DECIMAL_BUFFER_SIZE];
    format_decimal(run_tally.extracted_count, count);
    print(MSG_EXTRACTED);
    print(count);
    print(MSG_FILES);
    print_newline();
    close_archive();
}

void on_break() {
    print(MSG_CTL_BREAK);
    sys_exit(EXIT_STATUS_WARNING);
}

void cleanup_on_exit() { abandon_output(); }

void reset_stub() {
    options = Options{0, 0, 0, ""};
    run_tally = RunTally{};
    memset(own_path, 0, sizeof own_path);
    memset(builtin_command_buffer, 0, sizeof builtin_command_buffer);
    reset_reader();
    reset_extractor();
    reset_decoder();
}

int run(int argument_count, char** arguments) {
    bool good = true;
    for (int i = 1; i < argument_count; ++i) good = parse_argument(arguments[i]);
    print(MSG_BANNER);
    print_newline();
    if (!good) fatal(MSG_BAD_PARAMETER);
    build_crc_table();
    determine_own_path();
    // The hook is installed before the archive pass, so an exit in the middle of an entry can
    // close and delete a partial output file.
    sys_add_exit_hook(cleanup_on_exit);
    sys_set_break_handler(on_break);
    process_archive(argument_count);
    // Errors end the run through fatal; skipped existing files only give the warning status, and
    // with -n they are not counted at all.
    if (run_tally.error_count != 0) fatal(MSG_FOUND_ERRORS);
    return run_tally.skip_count != 0 ? EXIT_STATUS_WARNING : EXIT_STATUS_OK;
}

}  // namespace vez
