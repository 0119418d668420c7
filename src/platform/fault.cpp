// System services for tests: the POSIX services with faults injected on request.
//
// VEZ_FAULT holds comma-separated requests "kind:N" (N counts from 1), each making the Nth
// operation of its kind fail or come up short:
//   open:N         the Nth sys_open_read fails (the first one opens the program's own file)
//   read:N         the Nth sys_read fails (-1)
//   short-read:N   the Nth sys_read delivers one byte less than it would (at most count - 1)
//   write:N        the Nth sys_write to a file (not the console) fails (-1)
//   short-write:N  the Nth sys_write to a file writes one byte less than asked
//   create:N       the Nth sys_create fails
//   seek:N         the Nth sys_seek fails and leaves the position as it was
//   mkdir:N        the Nth sys_make_directory fails
//   break:N        a SIGINT is raised at the Nth console poll made after the break handler
//                  was installed, before the poll looks for it
// VEZ_FAULT_REPORT names a file that receives, at exit, one line "kind count" per kind: how
// many operations of that kind the run made, so that a test can aim at each one of them.
//
// The POSIX services are compiled into this file under other names and wrapped.
#include <stdio.h>

#include "platform/platform.h"

#define sys_open_read host_open_read
#define sys_open_read_write host_open_read_write
#define sys_create host_create
#define sys_read host_read
#define sys_write host_write
#define sys_seek host_seek
#define sys_close host_close
#define sys_delete host_delete
#define sys_get_attributes host_get_attributes
#define sys_set_attributes host_set_attributes
#define sys_make_directory host_make_directory
#define sys_set_file_time host_set_file_time
#define sys_poll_console host_poll_console
#define sys_set_break_handler host_set_break_handler
#define sys_add_exit_hook host_add_exit_hook
#define sys_exit host_exit
#define sys_version host_version
#define sys_program_path host_program_path
#define sys_loader_program_name host_loader_program_name
#include "platform/posix.cpp"  // NOLINT(bugprone-suspicious-include)
#undef sys_open_read
#undef sys_open_read_write
#undef sys_create
#undef sys_read
#undef sys_write
#undef sys_seek
#undef sys_close
#undef sys_delete
#undef sys_get_attributes
#undef sys_set_attributes
#undef sys_make_directory
#undef sys_set_file_time
#undef sys_poll_console
#undef sys_set_break_handler
#undef sys_add_exit_hook
#undef sys_exit
#undef sys_version
#undef sys_program_path
#undef sys_loader_program_name

namespace vez {

namespace {

enum FaultKind {
    FAULT_OPEN,
    FAULT_READ,
    FAULT_SHORT_READ,
    FAULT_WRITE,
    FAULT_SHORT_WRITE,
    FAULT_CREATE,
    FAULT_SEEK,
    FAULT_MKDIR,
    FAULT_BREAK,
    FAULT_KINDS
};

// Operation counters: several kinds share one (a read counts for read and short-read).
enum Counter { COUNT_OPEN, COUNT_READ, COUNT_WRITE, COUNT_CREATE, COUNT_SEEK, COUNT_MKDIR, COUNT_POLL, COUNTERS };

constexpr const char* FAULT_NAMES[FAULT_KINDS] = {"open",   "read", "short-read", "write", "short-write",
                                                  "create", "seek", "mkdir",      "break"};
constexpr Counter FAULT_COUNTER[FAULT_KINDS] = {COUNT_OPEN,   COUNT_READ, COUNT_READ,  COUNT_WRITE, COUNT_WRITE,
                                                COUNT_CREATE, COUNT_SEEK, COUNT_MKDIR, COUNT_POLL};
constexpr const char* COUNTER_NAMES[COUNTERS] = {"open", "read", "write", "create", "seek", "mkdir", "poll"};

unsigned long fault_at[FAULT_KINDS];  // 0: no fault of that kind
unsigned long operations[COUNTERS];
bool configured;

void configure() {
    if (configured) return;
    configured = true;
    const char* text = getenv("VEZ_FAULT");
    while (text != nullptr && *text != 0) {
        const char* colon = strchr(text, ':');
        if (colon == nullptr) break;
        size_t length = static_cast<size_t>(colon - text);
        char* end = nullptr;
        unsigned long n = strtoul(colon + 1, &end, 10);
        for (int kind = 0; kind < FAULT_KINDS; ++kind)
            if (strlen(FAULT_NAMES[kind]) == length && strncmp(FAULT_NAMES[kind], text, length) == 0)
                fault_at[kind] = n;
        text = *end == ',' ? end + 1 : end;
    }
}

void count(Counter counter) {
    configure();
    ++operations[counter];
}

// True when the operation just counted is the one the given kind of fault aims at.
bool hit(FaultKind kind) { return fault_at[kind] != 0 && operations[FAULT_COUNTER[kind]] == fault_at[kind]; }

void write_report() {
    const char* path = getenv("VEZ_FAULT_REPORT");
    if (path == nullptr) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    for (int c = 0; c < COUNTERS; ++c) {
        char line[64];
        int n = snprintf(line, sizeof line, "%s %lu\n", COUNTER_NAMES[c], operations[c]);
        if (n > 0 && write(fd, line, static_cast<size_t>(n)) != n) break;
    }
    close(fd);
}

}  // namespace

int sys_open_read(const char* path) {
    count(COUNT_OPEN);
    return hit(FAULT_OPEN) ? SYS_FAILURE : host_open_read(path);
}

int sys_open_read_write(const char* path) { return host_open_read_write(path); }

int sys_create(const char* path, uint16_t attributes) {
    count(COUNT_CREATE);
    return hit(FAULT_CREATE) ? SYS_FAILURE : host_create(path, attributes);
}

int32_t sys_read(int handle, void* buffer, uint16_t count_wanted) {
    count(COUNT_READ);
    if (hit(FAULT_READ)) return SYS_FAILURE;
    if (hit(FAULT_SHORT_READ) && count_wanted > 0) {
        return host_read(handle, buffer, static_cast<uint16_t>(count_wanted - 1));
    }
    return host_read(handle, buffer, count_wanted);
}

int32_t sys_write(int handle, const void* bytes, uint16_t count_wanted) {
    if (handle == STANDARD_OUTPUT) return host_write(handle, bytes, count_wanted);
    count(COUNT_WRITE);
    if (hit(FAULT_WRITE)) return SYS_FAILURE;
    if (hit(FAULT_SHORT_WRITE) && count_wanted > 0)
        return host_write(handle, bytes, static_cast<uint16_t>(count_wanted - 1));
    return host_write(handle, bytes, count_wanted);
}

int32_t sys_seek(int handle, uint32_t offset, SeekOrigin origin) {
    count(COUNT_SEEK);
    return hit(FAULT_SEEK) ? SYS_FAILURE : host_seek(handle, offset, origin);
}

void sys_close(int handle) { host_close(handle); }

void sys_delete(const char* path) { host_delete(path); }

int32_t sys_get_attributes(const char* path) { return host_get_attributes(path); }

void sys_set_attributes(const char* path, uint16_t attributes) { host_set_attributes(path, attributes); }

int sys_make_directory(const char* path) {
    count(COUNT_MKDIR);
    return hit(FAULT_MKDIR) ? SYS_FAILURE : host_make_directory(path);
}

void sys_set_file_time(int handle, uint16_t time, uint16_t date) { host_set_file_time(handle, time, date); }

void sys_poll_console() {
    // Polls before the handler is installed (the banner) are not counted: a break there
    // meets the system's default action, which is no path of the stub's.
    if (break_handler != nullptr) {
        count(COUNT_POLL);
        if (hit(FAULT_BREAK)) raise(SIGINT);
    }
    host_poll_console();
}

void sys_set_break_handler(BreakHandler handler) { host_set_break_handler(handler); }

int sys_add_exit_hook(ExitHook hook) { return host_add_exit_hook(hook); }

void sys_exit(int status) {
    configure();
    // The stub's own clean-up first, so that the report sees every operation it made.
    while (exit_hook_count > 0) exit_hooks[--exit_hook_count]();
    write_report();
    exit(status);
}

SysVersion sys_version() { return host_version(); }

const char* sys_program_path() { return host_program_path(); }

const char* sys_loader_program_name() { return host_loader_program_name(); }

}  // namespace vez
