#include "extract/extract.h"

#include <string.h>

#include "archive/reader.h"
#include "checksum/crc32.h"
#include "console/console.h"
#include "console/messages.h"
#include "decode/decode.h"
#include "driver/driver.h"
#include "platform/platform.h"

namespace vez {

int output_handle;
bool partial_output;

namespace {

// The counters stop at their largest value: 65536 failures must not read as none.
void count(uint16_t& counter) {
    if (counter != 0xFFFF) ++counter;
}

// A file of that name exists, also one that the host does not let us read (the existence
// test must not let it be replaced without -o); a directory never counts.
bool file_exists(const char* path) {
    int32_t attributes = sys_get_attributes(path);
    return attributes >= 0 && (attributes & ATTRIBUTE_DIRECTORY) == 0;
}

bool is_directory_entry() { return entry_header.file_type == FILE_TYPE_DIRECTORY; }

// target_dir in front of the stored name; false when the two do not fit entry_path.
bool join_target_dir() {
    char joined[ENTRY_PATH_SIZE];
    size_t prefix = strlen(options.target_dir);
    size_t name = strlen(entry_path);
    if (prefix + name >= ENTRY_PATH_SIZE) return false;
    memcpy(joined, options.target_dir, prefix);
    memcpy(joined + prefix, entry_path, name + 1);
    memcpy(entry_path, joined, prefix + name + 1);
    return true;
}

void print_entry_name() {
    print(MSG_EXTRACTING);
    print(entry_path);
    for (size_t n = strlen(entry_path); n < NAME_COLUMN_WIDTH; ++n) print(MSG_BLANK);
}

// Date and time through a handle first, then the attribute bits; failures are silent.
void restore_file_metadata() {
    int handle = sys_open_read_write(entry_path);
    if (handle >= 0) {
        output_handle = handle;
        sys_set_file_time(handle, static_cast<uint16_t>(entry_header.timestamp),
                          static_cast<uint16_t>(entry_header.timestamp >> 16));
        sys_close(handle);
        output_handle = 0;
    }
    sys_set_attributes(entry_path, entry_header.access_mode & ATTRIBUTE_MASK);
}

}  // namespace

void write_output(const uint8_t* bytes, uint16_t count) {
    crc_update(bytes, count);
    if (options.test_only) return;
    if (sys_write(output_handle, bytes, count) != count) fatal(MSG_CANT_WRITE);
}

void copy_stored() {
    while (compressed_remaining != 0) {
        uint16_t chunk = compressed_remaining < WINDOW_SIZE ? static_cast<uint16_t>(compressed_remaining) : WINDOW_SIZE;
        compressed_remaining -= chunk;
        if (sys_read(archive_file, window, chunk) != chunk) fatal(MSG_CANT_READ);
        write_output(window, chunk);
        print(MSG_PROGRESS);
    }
}

void skip_entry(const char* reason) {
    print(reason);
    print(MSG_SKIPPED);
    print(entry_path);
    print_newline();
    sys_seek(archive_file, compressed_remaining, SEEK_FROM_CURRENT);
}

bool extract_entry() {
    if (!options.test_only) {
        // Nothing is written for a name that would leave the target directory.
        if (is_unsafe_name(entry_path)) {
            skip_entry(MSG_UNSAFE_PATH);
            count(run_tally.error_count);
            return false;
        }
        if (!join_target_dir()) {
            skip_entry(MSG_CANT_OPEN_FILE);
            count(run_tally.error_count);
            return false;
        }
        if (file_exists(entry_path) && !options.overwrite) {
            skip_entry(MSG_FILE_EXISTS);
            if (!options.no_skip_count) count(run_tally.skip_count);
            return false;
        }
        make_directories(entry_path);
        if (!is_directory_entry()) {
            int created = sys_create(entry_path, 0);
            if (created < 0) {
                skip_entry(MSG_CANT_OPEN_FILE);
                count(run_tally.error_count);
                return false;
            }
            output_handle = created;
        }
        partial_output = true;
    }

    print_entry_name();
    crc_register = CRC_INITIAL;
    print(MSG_BLANK);
    if (!is_directory_entry()) {
        if (entry_header.method == METHOD_STORED)
            copy_stored();
        else
            decode_entry();
        if (!options.test_only) {
            sys_close(output_handle);
            output_handle = 0;
        }
    }
    if (!options.test_only) restore_file_metadata();
    output_handle = 0;
    partial_output = false;

    if ((crc_register ^ 0xFFFFFFFFu) == entry_header.file_crc) {
        print(MSG_OK);
    } else {
        print(MSG_DATA_ERROR);
        count(run_tally.error_count);
    }
    print_newline();
    return true;
}

}  // namespace vez
