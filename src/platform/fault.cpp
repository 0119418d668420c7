// System services for tests: the host platform's services with faults injected on request.
//
// VEZ_FAULT holds comma-separated requests "kind:N" (N counts from 1), each making the Nth
// operation of its kind fail or come up short:
//   open:N         the Nth sys_open_read fails (the first one opens the program's own file)
//   read:N         the Nth sys_read fails (-1)
//   short-read:N   the Nth sys_read delivers one byte less than it would (at most count - 1)
//   write:N        the Nth sys_write to a file (not the console) fails (-1)
//   short-write:N  the Nth sys_write to a file writes one byte less than asked
//   create:N       the Nth sys_create or sys_create_new fails
//   rename:N       the Nth sys_rename fails
//   seek:N         the Nth sys_seek fails and leaves the position as it was
//   mkdir:N        the Nth sys_make_directory fails
//   break:N        a break is requested at the Nth console poll made after the break handler
//                  was installed, before the poll looks for it
// VEZ_FAULT_REPORT names a file that receives, at exit, one line "kind count" per kind: how
// many operations of that kind the run made, so that a test can aim at each one of them.
//
// This file takes the place of forward.cpp: it hands every sys_ operation to the host
// operation of whichever platform the build links (host.h), failing it first on request.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/host.h"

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
    FAULT_RENAME,
    FAULT_BREAK,
    FAULT_KINDS
};

// Operation counters: several kinds share one (a read counts for read and short-read).
enum Counter {
    COUNT_OPEN,
    COUNT_READ,
    COUNT_WRITE,
    COUNT_CREATE,
    COUNT_SEEK,
    COUNT_MKDIR,
    COUNT_RENAME,
    COUNT_POLL,
    COUNTERS
};

constexpr const char* FAULT_NAMES[FAULT_KINDS] = {"open",   "read", "short-read", "write",  "short-write",
                                                  "create", "seek", "mkdir",      "rename", "break"};
constexpr Counter FAULT_COUNTER[FAULT_KINDS] = {COUNT_OPEN,   COUNT_READ, COUNT_READ,  COUNT_WRITE,  COUNT_WRITE,
                                                COUNT_CREATE, COUNT_SEEK, COUNT_MKDIR, COUNT_RENAME, COUNT_POLL};
constexpr const char* COUNTER_NAMES[COUNTERS] = {"open", "read", "write", "create", "seek", "mkdir", "rename", "poll"};

unsigned long fault_at[FAULT_KINDS];  // 0: no fault of that kind
unsigned long operations[COUNTERS];
bool configured;
bool break_handler_installed;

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
    return hit(FAULT_OPEN) ? SYS_FAILURE : host::open_read(path);
}

int sys_open_read_write(const char* path) { return host::open_read_write(path); }

int sys_create_new(const char* path) {
    count(COUNT_CREATE);
    return hit(FAULT_CREATE) ? SYS_FAILURE : host::create_new_file(path);
}
void sys_set_target(const char* target_dir) { host::set_target(target_dir); }
int sys_rename(const char* from, const char* to) {
    count(COUNT_RENAME);
    return hit(FAULT_RENAME) ? SYS_FAILURE : host::rename_file(from, to);
}
int sys_create(const char* path, uint16_t attributes) {
    count(COUNT_CREATE);
    return hit(FAULT_CREATE) ? SYS_FAILURE : host::create_file(path, attributes);
}

int32_t sys_read(int handle, void* buffer, uint16_t count_wanted) {
    count(COUNT_READ);
    if (hit(FAULT_READ)) return SYS_FAILURE;
    if (hit(FAULT_SHORT_READ) && count_wanted > 0) {
        return host::read_file(handle, buffer, static_cast<uint16_t>(count_wanted - 1));
    }
    return host::read_file(handle, buffer, count_wanted);
}

int32_t sys_write(int handle, const void* bytes, uint16_t count_wanted) {
    if (handle == STANDARD_OUTPUT) return host::write_file(handle, bytes, count_wanted);
    count(COUNT_WRITE);
    if (hit(FAULT_WRITE)) return SYS_FAILURE;
    if (hit(FAULT_SHORT_WRITE) && count_wanted > 0)
        return host::write_file(handle, bytes, static_cast<uint16_t>(count_wanted - 1));
    return host::write_file(handle, bytes, count_wanted);
}

int sys_flush() { return host::flush_file(); }

int32_t sys_seek(int handle, uint32_t offset, SeekOrigin origin) {
    count(COUNT_SEEK);
    return hit(FAULT_SEEK) ? SYS_FAILURE : host::seek_file(handle, offset, origin);
}

void sys_close(int handle) { host::close_file(handle); }

void sys_delete(const char* path) { host::delete_file(path); }

int32_t sys_get_attributes(const char* path) { return host::get_attributes(path); }

void sys_set_attributes(const char* path, uint16_t attributes) { host::set_attributes(path, attributes); }

int sys_make_directory(const char* path) {
    count(COUNT_MKDIR);
    return hit(FAULT_MKDIR) ? SYS_FAILURE : host::make_directory(path);
}

void sys_set_file_time(int handle, uint16_t time, uint16_t date) { host::set_file_time(handle, time, date); }
#if VEZ_UNIX_METADATA
void sys_set_file_time_utc(int handle, int64_t seconds, uint32_t nanoseconds) {
    host::set_file_time_utc(handle, seconds, nanoseconds);
}
void sys_set_permissions(int handle, uint16_t permissions) { host::set_permissions(handle, permissions); }
#endif

void sys_poll_console() {
    // Polls before the handler is installed (the banner) are not counted: a break there
    // meets the system's default action, which is no path of the stub's.
    if (break_handler_installed) {
        count(COUNT_POLL);
        if (hit(FAULT_BREAK)) host::note_break();
    }
    host::poll_console();
}

void sys_set_break_handler(BreakHandler handler) {
    break_handler_installed = handler != nullptr;
    host::set_break_handler(handler);
}

// The report is written by the last exit hook to run, so that it sees every operation the
// stub's own clean-up made.
static bool report_hooked;

int sys_add_exit_hook(ExitHook hook) {
    if (!report_hooked) {
        report_hooked = true;
        configure();
        host::add_exit_hook(write_report);
    }
    return host::add_exit_hook(hook);
}

void sys_exit(int status) {
    if (!report_hooked) write_report();
    host::exit_run(status);
}

const char* sys_program_path() { return host::program_path(); }

}  // namespace vez
