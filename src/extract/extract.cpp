#include "extract/extract.h"

#include <string.h>

#include "archive/reader.h"
#include "checksum/crc32.h"
#include "console/console.h"
#include "console/messages.h"
#include "decode/decode.h"
#include "platform/platform.h"

namespace vez {

namespace {

// Written here only. output_path is target_dir in front of the stored name; the file it
// names is deleted when the run ends while partial_output is set.
int output_handle;  // 0 when no output file is open
bool partial_output;
char output_path[ENTRY_PATH_SIZE];
// Native builds replace an existing file (-o) through a new file beside it, renamed over the
// old one only once the entry is complete and its CRC matches: a failure or a break leaves
// the old file as it was (and the new one is deleted as any partial file). While replacing,
// output_path names the new file and final_path the entry's.
bool replacing;
char final_path[ENTRY_PATH_SIZE];
constexpr char REPLACEMENT_PREFIX[] = "VEZ";
constexpr char REPLACEMENT_SUFFIX[] = ".TMP";
constexpr int REPLACEMENT_DIGITS = 5;
constexpr int REPLACEMENT_TRIES = 100;

// A file of that name exists, also one that the host does not let us read (the existence
// test must not let it be replaced without -o); a directory never counts.
bool file_exists(const char* path) {
    int32_t attributes = sys_get_attributes(path);
    return attributes >= 0 && (attributes & ATTRIBUTE_DIRECTORY) == 0;
}

bool is_directory_entry() { return entry_header.file_type == FILE_TYPE_DIRECTORY; }

bool directory_exists(const char* path) {
    int32_t attributes = sys_get_attributes(path);
    return attributes >= 0 && (attributes & ATTRIBUTE_DIRECTORY) != 0;
}

// target_dir in front of the stored name; false when the two do not fit.
bool join_target_dir() {
    size_t prefix = strlen(options.target_dir);
    size_t name = strlen(entry_path);
    if (prefix + name >= ENTRY_PATH_SIZE) return false;
    memcpy(output_path, options.target_dir, prefix);
    memcpy(output_path + prefix, entry_path, name + 1);
    return true;
}

// An existing file that today's create would cut and rewrite: a regular file (it opens for
// reading and writing) that is not read-only.
[[maybe_unused]] bool replaceable(const char* path) {
    int32_t attributes = sys_get_attributes(path);
    if (attributes < 0 || (attributes & (ATTRIBUTE_READ_ONLY | ATTRIBUTE_DIRECTORY)) != 0) return false;
    int handle = sys_open_read_write(path);
    if (handle < 0) return false;
    sys_close(handle);
    return true;
}

// A new file beside output_path's, whose name then takes output_path's place (the entry's name
// moves to final_path). -1 when it cannot be made (a directory we may not write in: the entry
// has failed), NO_REPLACEMENT when no name for it fits or is free (the file is then replaced in
// place), with output_path as it was.
constexpr int NO_REPLACEMENT = -2;
[[maybe_unused]] int create_replacement() {
    size_t length = strlen(output_path);
    size_t directory = length;
    // The directory part ends at the last separator, or at a drive's colon.
    while (directory > 0 && output_path[directory - 1] != '\\' && output_path[directory - 1] != SYS_ALT_SEPARATOR &&
           output_path[directory - 1] != ':')
        --directory;
    char* name = output_path + directory;
    if (directory + sizeof REPLACEMENT_PREFIX + REPLACEMENT_DIGITS + sizeof REPLACEMENT_SUFFIX > ENTRY_PATH_SIZE)
        return NO_REPLACEMENT;
    memcpy(final_path, output_path, length + 1);
    for (int attempt = 0; attempt < REPLACEMENT_TRIES; ++attempt) {
        memcpy(name, REPLACEMENT_PREFIX, sizeof REPLACEMENT_PREFIX - 1);
        char* digits = name + sizeof REPLACEMENT_PREFIX - 1;
        for (int i = REPLACEMENT_DIGITS - 1, n = attempt; i >= 0; --i, n /= 10)
            digits[i] = static_cast<char>('0' + n % 10);
        memcpy(digits + REPLACEMENT_DIGITS, REPLACEMENT_SUFFIX, sizeof REPLACEMENT_SUFFIX);
        int handle = sys_create_new(output_path);
        if (handle >= 0) {
            replacing = true;
            return handle;
        }
        if (sys_get_attributes(output_path) < 0) {
            handle = -1;  // not a name in use: the directory refuses new files
            memcpy(output_path, final_path, length + 1);
            return handle;
        }
    }
    memcpy(output_path, final_path, length + 1);
    return NO_REPLACEMENT;
}

// The replacement takes the entry's name when the entry is good; otherwise it goes, and the
// old file stays. A rename that fails is a failed write: the run ends, the old file kept.
[[maybe_unused]] void finish_replacement(bool good) {
    replacing = false;
    if (!good) {
        sys_delete(output_path);
    } else if (sys_rename(output_path, final_path) != 0) {
        fatal(MSG_CANT_WRITE);
    }
    memcpy(output_path, final_path, strlen(final_path) + 1);
}

void print_entry_name(const char* name) {
    print(MSG_EXTRACTING);
    print(name);
    for (size_t n = strlen(name); n < NAME_COLUMN_WIDTH; ++n) print(MSG_BLANK);
}

void set_file_time(int handle) {
#if VEZ_UNIX_METADATA
    if (entry_metadata.present) {
        sys_set_file_time_utc(handle, entry_metadata.seconds, entry_metadata.nanoseconds);
        return;
    }
#endif
    sys_set_file_time(handle, static_cast<uint16_t>(entry_header.timestamp),
                      static_cast<uint16_t>(entry_header.timestamp >> 16));
}

// Date and time through a handle first, then the attribute bits; failures are silent. Native
// builds set a file's date and time through the handle that wrote it, before it is closed;
// the reopen is left for a directory entry, which may name an existing file.
void restore_file_metadata() {
    int handle = FAST_PATHS && !is_directory_entry() ? -1 : sys_open_read_write(output_path);
    if (handle >= 0) {
        output_handle = handle;
        set_file_time(handle);
        sys_close(handle);
        output_handle = 0;
    }
#if VEZ_UNIX_METADATA
    if (entry_metadata.present && !is_directory_entry()) return;  // set through the handle
#endif
    sys_set_attributes(output_path, entry_header.access_mode & ATTRIBUTE_MASK);
}

// A file's metadata that goes through the handle that wrote it, before it is closed: native
// builds set the date and time there, and a file with a Unix record takes its permission bits
// (never set-user-ID, set-group-ID or sticky; the read-only attribute still takes away every
// write bit).
void restore_through_handle(int handle) {
    if constexpr (FAST_PATHS) set_file_time(handle);
#if VEZ_UNIX_METADATA
    if (entry_metadata.present) {
        uint16_t permissions = entry_metadata.mode & UNIX_PERMISSION_BITS;
        if ((entry_header.access_mode & ATTRIBUTE_READ_ONLY) != 0)
            permissions = static_cast<uint16_t>(permissions & ~UNIX_WRITE_BITS);
        sys_set_permissions(handle, permissions);
    }
#endif
    (void)handle;
}

// The window serves as the chunk buffer: nothing is decoded meanwhile.
void copy_stored() {
    uint32_t remaining = entry_header.compressed_size;
    while (remaining != 0) {
        uint16_t chunk = remaining < WINDOW_SIZE ? static_cast<uint16_t>(remaining) : WINDOW_SIZE;
        remaining -= chunk;
        if (sys_read(archive_file, window, chunk) != chunk) fatal(MSG_CANT_READ);
        write_output(window, chunk);
        print(MSG_PROGRESS);
    }
}

EntryOutcome skip_entry(const char* reason, const char* name, EntryOutcome outcome) {
    print(reason);
    print(MSG_SKIPPED);
    print(name);
    print_newline();
    sys_seek(archive_file, entry_header.compressed_size, SEEK_FROM_CURRENT);
    return outcome;
}

}  // namespace

void write_output(const uint8_t* bytes, uint16_t count) {
    crc_update(bytes, count);
    if (options.test_only) return;
    if (sys_write(output_handle, bytes, count) != count) fatal(MSG_CANT_WRITE);
}

EntryOutcome extract_entry() {
    const char* shown = entry_path;
    if (!options.test_only) {
        // Nothing is written for a name that would leave the target directory.
        if (is_unsafe_name(entry_path)) return skip_entry(MSG_UNSAFE_PATH, entry_path, ENTRY_SKIPPED_ERROR);
        if (!join_target_dir()) return skip_entry(MSG_CANT_OPEN_FILE, entry_path, ENTRY_SKIPPED_ERROR);
        shown = output_path;
        bool exists = file_exists(output_path);
        if (exists && !options.overwrite) return skip_entry(MSG_FILE_EXISTS, output_path, ENTRY_SKIPPED_EXISTS);
        uint8_t walk = make_directories(output_path, is_directory_entry());
        if (is_directory_entry()) {
            // The walk fails silently; a directory entry is done only when its directory is
            // there (a shortened walk is taken again in full first, as for a file).
            if (!directory_exists(output_path) && (walk & WALK_SHORTENED) != 0) {
                forget_directories();
                make_directories(output_path, true);
            }
            if (!directory_exists(output_path)) return skip_entry(MSG_CANT_OPEN_FILE, output_path, ENTRY_SKIPPED_ERROR);
        } else {
            int created = NO_REPLACEMENT;
            if constexpr (FAST_PATHS) {
                if (exists && replaceable(output_path)) created = create_replacement();
            }
            if (created == NO_REPLACEMENT) created = sys_create(output_path, 0);
            // A directory that a shortened walk took for granted may be gone: walk in full,
            // and try again when that made one.
            if (created < 0 && (walk & WALK_SHORTENED) != 0) {
                forget_directories();
                if ((make_directories(output_path, false) & WALK_MADE) != 0) created = sys_create(output_path, 0);
            }
            if (created < 0) return skip_entry(MSG_CANT_OPEN_FILE, output_path, ENTRY_SKIPPED_ERROR);
            output_handle = created;
        }
        partial_output = true;
    }

    if constexpr (FAST_PATHS) {
        if (replacing) shown = final_path;
    }
    print_entry_name(shown);
    crc_start();
    print(MSG_BLANK);
    if (!is_directory_entry()) {
        if (entry_header.method == METHOD_STORED)
            copy_stored();
        else
            decode_entry(entry_header.compressed_size, entry_header.uncompressed_size);
        if (!options.test_only) {
            // Native hosts may gather writes: they all reach the file before it is finished.
            if constexpr (FAST_PATHS) {
                if (sys_flush() != 0) fatal(MSG_CANT_WRITE);
            }
            restore_through_handle(output_handle);
            sys_close(output_handle);
            output_handle = 0;
        }
    }
    if (!options.test_only) restore_file_metadata();
    output_handle = 0;
    EntryOutcome outcome = crc_matches(entry_header.file_crc) ? ENTRY_OK : ENTRY_DATA_ERROR;
    if constexpr (FAST_PATHS) {
        if (replacing) finish_replacement(outcome == ENTRY_OK);
    }
    partial_output = false;

    print(outcome == ENTRY_OK ? MSG_OK : MSG_DATA_ERROR);
    print_newline();
    return outcome;
}

void abandon_output() {
    if (output_handle != 0) {
        sys_close(output_handle);
        output_handle = 0;
    }
    if (partial_output) {
        partial_output = false;
        sys_delete(output_path);
    }
}

void reset_extractor() {
    output_handle = 0;
    partial_output = false;
    replacing = false;
    memset(output_path, 0, sizeof output_path);
    forget_directories();
}

}  // namespace vez
