// System services in memory, for fuzzing (see memory.h). Nothing touches the host's files or
// console. A small table remembers the files created and the directories made during a run
// (names only), so that existing files are skipped or replaced and a file can stand in the
// way of a directory; output files take any number of bytes and keep none. When the table
// is full, further names are made but not remembered.
#include "platform/memory.h"

#include <setjmp.h>
#include <string.h>

#include "platform/platform.h"

namespace vez {

const bool SYS_CONSOLE_CRLF = false;
const char SYS_ALT_SEPARATOR = '/';

namespace {

constexpr int PROGRAM_HANDLE = 3;
constexpr int OUTPUT_HANDLE = 4;
constexpr int EXISTING_FILE_HANDLE = 5;  // reads as an empty file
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
ExitHook exit_hooks[MAX_EXIT_HOOKS];
int exit_hook_count;
BreakHandler break_handler;
unsigned polls_left;
jmp_buf run_end;
int exit_status;

Name* find_name(const char* path) {
    for (int i = 0; i < name_count; ++i)
        if (strcmp(names[i].path, path) == 0) return &names[i];
    return nullptr;
}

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

int memory_run(void (*body)(void*), void* context, unsigned poll_budget) {
    program_position = 0;
    program_open = false;
    output_bytes = 0;
    exit_hook_count = 0;
    name_count = 0;
    break_handler = nullptr;
    polls_left = poll_budget;
    exit_status = MEMORY_RUN_RETURNED;
    if (setjmp(run_end) == 0) body(context);
    return exit_status;
}

uint64_t memory_output_bytes() { return output_bytes; }

int sys_open_read(const char* path) {
    if (strcmp(path, MEMORY_PROGRAM_PATH) != 0) {
        const Name* name = find_name(path);
        return name != nullptr && !name->directory ? EXISTING_FILE_HANDLE : SYS_FAILURE;
    }
    program_open = true;
    program_position = 0;
    return PROGRAM_HANDLE;
}

int sys_open_read_write(const char* path) {
    return sys_open_read(path) == EXISTING_FILE_HANDLE ? OUTPUT_HANDLE : SYS_FAILURE;
}

int sys_create(const char* path, uint16_t) {
    const Name* name = find_name(path);
    if (name != nullptr && name->directory) return SYS_FAILURE;
    remember(path, false);
    return OUTPUT_HANDLE;
}

int32_t sys_read(int handle, void* buffer, uint16_t count) {
    if (handle == EXISTING_FILE_HANDLE) return 0;
    if (handle != PROGRAM_HANDLE || !program_open) return SYS_FAILURE;
    if (program_position >= program_size) return 0;
    uint64_t available = program_size - program_position;
    uint16_t n = available < count ? static_cast<uint16_t>(available) : count;
    memcpy(buffer, program_bytes + program_position, n);
    program_position += n;
    return n;
}

int32_t sys_write(int handle, const void*, uint16_t count) {
    if (handle == OUTPUT_HANDLE) output_bytes += count;
    return handle == OUTPUT_HANDLE || handle == STANDARD_OUTPUT ? count : SYS_FAILURE;
}

int32_t sys_seek(int handle, uint32_t offset, SeekOrigin origin) {
    if (handle != PROGRAM_HANDLE || !program_open) return SYS_FAILURE;
    program_position = origin == SEEK_FROM_START ? offset : program_position + offset;
    return 0;
}

void sys_close(int handle) {
    if (handle == PROGRAM_HANDLE) program_open = false;
}

void sys_delete(const char* path) {
    Name* name = find_name(path);
    if (name != nullptr && !name->directory) *name = names[--name_count];
}

int32_t sys_get_attributes(const char* path) {
    const Name* name = find_name(path);
    if (name == nullptr) return SYS_FAILURE;
    return name->directory ? ATTRIBUTE_DIRECTORY : 0;
}

void sys_set_attributes(const char*, uint16_t) {}

int sys_make_directory(const char* path) {
    if (find_name(path) != nullptr) return SYS_FAILURE;
    remember(path, true);
    return 0;
}

void sys_set_file_time(int, uint16_t, uint16_t) {}

void sys_poll_console() {
    if (polls_left == 0) {
        exit_status = MEMORY_RUN_CUT_OFF;
        longjmp(run_end, 1);
    }
    --polls_left;
}

void sys_set_break_handler(BreakHandler handler) { break_handler = handler; }

int sys_add_exit_hook(ExitHook hook) {
    if (exit_hook_count >= MAX_EXIT_HOOKS) return 1;
    exit_hooks[exit_hook_count++] = hook;
    return 0;
}

void sys_exit(int status) {
    exit_status = status;
    while (exit_hook_count > 0) exit_hooks[--exit_hook_count]();
    longjmp(run_end, 1);
}

SysVersion sys_version() { return SysVersion{5, 0}; }

const char* sys_program_path() { return MEMORY_PROGRAM_PATH; }

const char* sys_loader_program_name() { return ""; }

}  // namespace vez
