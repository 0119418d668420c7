// System services: every use of the operating system goes through these operations.
// One implementation per platform (posix.cpp, dos.cpp, ...; see host.h). Paths are zero-terminated byte strings
// with "\" between directories; each platform maps them onto its own separator. Handles are
// small positive integers (0 stands for "no handle" in the callers). Failure is -1.
#pragma once

#include <stdint.h>

// Native builds spend memory and code on speed (buffers, caches, wide loops) where the small
// MS-DOS build does not; the build chooses by defining VEZ_FAST_PATHS.
#ifndef VEZ_FAST_PATHS
#define VEZ_FAST_PATHS 0
#endif

// POSIX builds read the Unix record of an entry's extended headers and restore its permission
// bits and its exact time; the DOS and Windows builds pass over every extended header unread.
#ifndef VEZ_UNIX_METADATA
#define VEZ_UNIX_METADATA 0
#endif

namespace vez {

constexpr bool FAST_PATHS = VEZ_FAST_PATHS != 0;

constexpr int SYS_FAILURE = -1;
constexpr int STANDARD_OUTPUT = 1;
constexpr int MAX_EXIT_HOOKS = 32;

// The statuses a run ends with (sys_exit): all well; files skipped because they exist, the
// own file not opened, or a break; a fatal error or entries that failed.
constexpr int EXIT_STATUS_OK = 0;
constexpr int EXIT_STATUS_WARNING = 1;
constexpr int EXIT_STATUS_ERROR = 2;

// DOS attribute bits.
constexpr uint16_t ATTRIBUTE_READ_ONLY = 0x01;
constexpr uint16_t ATTRIBUTE_DIRECTORY = 0x10;

enum SeekOrigin : uint8_t { SEEK_FROM_START, SEEK_FROM_CURRENT };

using BreakHandler = void (*)();
using ExitHook = void (*)();

// Console line end: carriage return and line feed on DOS and Windows, a bare line feed on POSIX.
extern const bool SYS_CONSOLE_CRLF;
// A second character that separates directories on this host ("/" on POSIX and Windows; "\"
// on DOS, which then adds nothing). Stored names and target directories may use it.
extern const char SYS_ALT_SEPARATOR;
// Whether the host gives some file names another meaning (Windows, DOS: device names, and
// trailing dots and blanks dropped): stored names with such a component are refused.
extern const bool SYS_RESERVED_NAMES;
// Whether a program that cannot learn its own file's path looks for it by a default name in
// the current directory (DOS before 3.0). Elsewhere the run then ends without opening a file.
extern const bool SYS_DEFAULT_OWN_NAME;

int sys_open_read(const char* path);                    // fails for a directory
int sys_open_read_write(const char* path);              // an existing file, unchanged; fails for a directory
int sys_create(const char* path, uint16_t attributes);  // new or cut to 0; fails on a file without write permission
// Native builds only (the DOS core never calls them): a new file, failing when anything has
// that name; and a rename that replaces a file of the new name (0 on success).
int sys_create_new(const char* path);
// Native builds: every output path from now on begins with target_dir, which is trusted as
// given; below it the host follows no link (POSIX), so that no entry leaves it through one.
void sys_set_target(const char* target_dir);
int sys_rename(const char* from, const char* to);
int32_t sys_read(int handle, void* buffer, uint16_t count);        // bytes read, fewer at the end, -1
int32_t sys_write(int handle, const void* bytes, uint16_t count);  // bytes written, -1
// Native builds only: the bytes handed to sys_write for files reach the system (a host may
// gather them); 0, or -1 when some of them could not be written. The console then shows what
// it showed when the first write that failed was made.
int sys_flush();
int32_t sys_seek(int handle, uint32_t offset, SeekOrigin origin);  // forward offsets are unsigned
void sys_close(int handle);
void sys_delete(const char* path);             // files only, never a directory
int32_t sys_get_attributes(const char* path);  // DOS attribute bits, -1 when nothing has that path
void sys_set_attributes(const char* path, uint16_t attributes);
int sys_make_directory(const char* path);                          // 0 on success
void sys_set_file_time(int handle, uint16_t time, uint16_t date);  // DOS packed local time
#if VEZ_UNIX_METADATA
// The modification time as seconds since 1970 in UTC (no time zone applies) through a handle.
void sys_set_file_time_utc(int handle, int64_t seconds, uint32_t nanoseconds);
// Permission bits (at most 0777) of a file open for writing, less those the process's umask
// removes.
void sys_set_permissions(int handle, uint16_t permissions);
#endif
void sys_poll_console();  // a pending break request runs the break handler here
void sys_set_break_handler(BreakHandler handler);
int sys_add_exit_hook(ExitHook hook);    // 0, or non-zero when MAX_EXIT_HOOKS are held
[[noreturn]] void sys_exit(int status);  // runs the exit hooks, last added first
// The running program's file as the system supplies it (on DOS by the rule of its version);
// nullptr when it supplies none.
const char* sys_program_path();  // nullptr when the host cannot tell

}  // namespace vez
