// One entry from its header to a finished, verified output.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vez {

constexpr uint8_t ATTRIBUTE_MASK = 0x27;  // read-only, hidden, system, archive
constexpr int NAME_COLUMN_WIDTH = 12;
constexpr uint16_t UNIX_PERMISSION_BITS = 0777;
constexpr uint16_t UNIX_WRITE_BITS = 0222;

// The switch settings the extractor works by. The driver holds the one instance and is its
// only writer, while it judges the arguments and the built-in command line; from the first
// entry on it is only read.
struct Options {
    uint8_t test_only;
    uint8_t overwrite;
    uint8_t no_skip_count;
    const char* target_dir;  // refers to an argument or a token of the built-in command line
};
extern Options options;

// How extract_entry ended: carried to its end (verified or not), or skipped.
enum EntryOutcome : uint8_t {
    ENTRY_OK,            // " OK"
    ENTRY_DATA_ERROR,    // " Data error!"
    ENTRY_SKIPPED_EXISTS,  // "File already exists. "
    ENTRY_SKIPPED_ERROR,   // "Can't open file. ", "Unsafe path. "
};

// The current entry (read_header has just read its header) to a finished file, or verified
// only under test_only; archive_file is left at the next header.
EntryOutcome extract_entry();
// The clean-up when the run ends early: closes an open output file and deletes it when it is
// not finished.
void abandon_output();
// Forgets the output state (a new in-process run).
void reset_extractor();

// Output paths (paths.cpp).
// Makes the directories along path, outermost first: each prefix ended by a separator, and
// the whole path too when it names a directory. Failures are silent. Native builds start
// below the directory the last walk found or made; the result says whether this walk did
// (WALK_SHORTENED) and whether it made a directory (WALK_MADE), and forget_directories makes
// the next walk a full one.
constexpr uint8_t WALK_SHORTENED = 1;
constexpr uint8_t WALK_MADE = 2;
uint8_t make_directories(const char* path, bool whole_path_is_directory);
void forget_directories();
// A stored name that would leave the target: absolute, with a drive or any ":", or with a
// ".." component; where the host has reserved names (SYS_RESERVED_NAMES), also one with a
// component that is_reserved_component refuses.
bool is_unsafe_name(const char* name);
// A path component (length bytes, no separator) that Windows and DOS do not keep as a file
// name: a device name (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, in any case, alone or
// before an extension, blanks before the dot ignored), or a name other than "." that ends in
// a dot or a blank, which the system would store without them.
bool is_reserved_component(const char* component, size_t length);

}  // namespace vez
