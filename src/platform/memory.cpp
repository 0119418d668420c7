// System services in memory, for fuzzing (see memory.h). Nothing touches the host's files or
// console. A small table remembers the files created and the directories made during a run
// (names only), so that existing files are skipped or replaced and a file can stand in the
// way of a directory; output files take any number of bytes and keep none. When the table
// is full, further names are made but not remembered.
#include "platform/memory.h"

#include <setjmp.h>
#include <string.h>

#include "platform/host.h"

namespace vez {

// These values are the same as in posix.cpp, so stored names are checked as they are on a native
// POSIX build.
const bool SYS_CONSOLE_CRLF = false;
const char SYS_ALT_SEPARATOR = '/';
const bool SYS_DEFAULT_OWN_NAME = false;
const bool SYS_RESERVED_NAMES = false;

namespace {

// The handles are fixed numbers above the standard streams and never 0. Every output file shares
// OUTPUT_HANDLE, so writes to all of them count toward output_bytes.
constexpr int PROGRAM_HANDLE = 3;
constexpr int OUTPUT_HANDLE = 4;
constexpr int EXISTING_FILE_HANDLE = 5;  // reads as an empty file
// A path of NAME_SIZE bytes or more is never remembered.
constexpr int MAX_NAMES = 16;
constexpr int NAME_SIZE = 512;

struct Name {
    char path[NAME_SIZE];
    bool directory;
};
Name names[MAX_NAMES];
int name_count;

const uint8_t* program_bytes;
size_t program_size;
uint64_t program_position;  // may lie past the end: reads there deliver nothing
bool program_open;
uint64_t output_bytes;
// Each poll_keyboard spends one poll. With a budget of 2, two polls pass and the third cuts the
// run off.
unsigned polls_left;
// Set by memory_run. poll_keyboard and end_process jump back to it after storing exit_status.
jmp_buf run_end;
int exit_status;

Name* find_name(const char* path) {
    for (int i = 0; i < name_count; ++i)
        if (strcmp(names[i].path, path) == 0) return &names[i];
    return nullptr;
}

// Returns silently when the name is already present, the table is full or the path is too long.
// Callers still report success, so a later find_name answers "not there".
void remember(const char* path, bool directory) {
    if (find_name(path) != nullptr || name_count == MAX_NAMES || strlen(path) >= NAME_SIZE) return;
    strcpy(names[name_count].path, path);
    names[name_count++].directory = directory;
}

}  // namespace

void memory_set_program(const uint8_t* bytes, size_t size) {
    program_bytes = bytes;
    program_size = size;
}

// All per-run state is reset before the setjmp. The bytes from memory_set_program stay in place
// across runs. After a long jump, setjmp returns non-zero, body is skipped and the status stored
// by the jumper is returned.
int memory_run(void (*body)(void*), void* context, unsigned poll_budget) {
    program_position = 0;
    program_open = false;
    output_bytes = 0;
    name_count = 0;
    host::reset_services();
    polls_left = poll_budget;
    exit_status = MEMORY_RUN_RETURNED;
    if (setjmp(run_end) == 0) body(context);
    return exit_status;
}

uint64_t memory_output_bytes() { return output_bytes; }

}  // namespace vez

namespace vez::host {

// A remembered file opens as an empty file. Opening the program's own path rewinds it.
int open_read(const char* path) {
    if (strcmp(path, MEMORY_PROGRAM_PATH) != 0) {
        const Name* name = find_name(path);
        return name != nullptr && !name->directory ? EXISTING_FILE_HANDLE : SYS_FAILURE;
    }
    program_open = true;
    program_position = 0;
    return PROGRAM_HANDLE;
}

// The program path gives PROGRAM_HANDLE, so only a remembered file can be opened for writing.
int open_read_write(const char* path) { return open_read(path) == EXISTING_FILE_HANDLE ? OUTPUT_HANDLE : SYS_FAILURE; }

// A name that was never remembered also succeeds, and an existing file is replaced by keeping its
// entry.
int create_file(const char* path, uint16_t) {
    const Name* name = find_name(path);
    if (name != nullptr && name->directory) return SYS_FAILURE;
    remember(path, false);
    return OUTPUT_HANDLE;
}

int create_new_file(const char* path) {
    if (find_name(path) != nullptr) return SYS_FAILURE;
    remember(path, false);
    return OUTPUT_HANDLE;
}

void set_target(const char*) {}

// Deleting first frees a table slot before the new name is remembered. When the new name is
// already a file, it simply stays.
int rename_file(const char* from, const char* to) {
    const Name* name = find_name(from);
    if (name == nullptr || name->directory) return SYS_FAILURE;
    const Name* target = find_name(to);
    if (target != nullptr && target->directory) return SYS_FAILURE;
    delete_file(from);
    if (target == nullptr) remember(to, false);
    return 0;
}

int32_t read_file(int handle, void* buffer, uint16_t count) {
    if (handle == EXISTING_FILE_HANDLE) return 0;
    if (handle != PROGRAM_HANDLE || !program_open) return SYS_FAILURE;
    if (program_position >= program_size) return 0;
    uint64_t available = program_size - program_position;
    // With size 10, position 8 and count 512, available is 2 and n is 2. The next read starts at
    // 10 and returns 0.
    uint16_t n = available < count ? static_cast<uint16_t>(available) : count;
    memcpy(buffer, program_bytes + program_position, n);
    program_position += n;
    return n;
}

int flush_file() { return 0; }

// Standard output is accepted but not counted. The bytes themselves are never looked at.
int32_t write_file(int handle, const void*, uint16_t count) {
    if (handle == OUTPUT_HANDLE) output_bytes += count;
    return handle == OUTPUT_HANDLE || handle == STANDARD_OUTPUT ? count : SYS_FAILURE;
}

int32_t seek_file(int handle, uint32_t offset, SeekOrigin origin) {
    if (handle != PROGRAM_HANDLE || !program_open) return SYS_FAILURE;
    // The position may pass the end, and uint64_t keeps a sum of uint32_t offsets from wrapping.
    program_position = origin == SEEK_FROM_START ? offset : program_position + offset;
    return 0;
}

void close_file(int handle) {
    if (handle == PROGRAM_HANDLE) program_open = false;
}

void delete_file(const char* path) {
    Name* name = find_name(path);
    // The last entry fills the hole, so the table's order is not kept. Directories are never
    // removed.
    if (name != nullptr && !name->directory) *name = names[--name_count];
}

int32_t get_attributes(const char* path) {
    const Name* name = find_name(path);
    if (name == nullptr) return SYS_FAILURE;
    return name->directory ? ATTRIBUTE_DIRECTORY : 0;
}

void set_attributes(const char*, uint16_t) {}

int make_directory(const char* path) {
    // Fails when any file or directory already has the name.
    if (find_name(path) != nullptr) return SYS_FAILURE;
    remember(path, true);
    return 0;
}

void set_file_time(int, uint16_t, uint16_t) {}
#if VEZ_UNIX_METADATA
void set_file_time_utc(int, int64_t, uint32_t) {}
void set_permissions(int, uint16_t) {}
#endif

void poll_keyboard() {
    if (polls_left == 0) {
        exit_status = MEMORY_RUN_CUT_OFF;
        longjmp(run_end, 1);
    }
    --polls_left;
}

// No break ever arrives in memory, so there is nothing to catch.
void catch_break() {}

void end_process(int status) {
    exit_status = status;
    longjmp(run_end, 1);
}

// The stub therefore always opens the in-memory program bytes.
const char* program_path() { return MEMORY_PROGRAM_PATH; }

}  // namespace vez::host
