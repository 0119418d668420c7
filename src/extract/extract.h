// One entry from its header to a finished, verified output.
#pragma once

#include <stdint.h>

namespace vez {

constexpr uint8_t ATTRIBUTE_MASK = 0x27;  // read-only, hidden, system, archive
constexpr int NAME_COLUMN_WIDTH = 12;

extern int output_handle;    // 0 when no output file is open
extern bool partial_output;  // the file at entry_path is to be deleted if the run ends now

// True when the entry was carried to its end (" OK" or " Data error!"), false when skipped.
bool extract_entry();
// The single way extracted bytes reach the CRC and, unless testing, the output file.
void write_output(const uint8_t* bytes, uint16_t count);
void copy_stored();
void skip_entry(const char* reason);

// Output paths (paths.cpp).
const char* next_separator(const char* position);
void make_directories(const char* path);
// A stored name that would leave the target: absolute, with a drive or any ":", or with a
// ".." component.
bool is_unsafe_name(const char* name);

}  // namespace vez
