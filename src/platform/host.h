// What a platform provides behind the sys_ operations. One file per platform (posix.cpp,
// dos.cpp, memory.cpp) implements the host operations below; services.cpp adds what every
// platform shares (exit hooks, the break request and its handler, the own path). forward.cpp
// hands each sys_ operation to its host operation; a test build puts fault.cpp in its place,
// which wraps the same host operations from outside.
#pragma once

#include <stdint.h>

#include "platform/platform.h"

namespace vez::host {

// Files and directories: as the sys_ operation of the same purpose (platform.h).
int open_read(const char* path);
int open_read_write(const char* path);
int create_file(const char* path, uint16_t attributes);
int create_new_file(const char* path);
int rename_file(const char* from, const char* to);
int32_t read_file(int handle, void* buffer, uint16_t count);
int32_t write_file(int handle, const void* bytes, uint16_t count);
int flush_file();
int32_t seek_file(int handle, uint32_t offset, SeekOrigin origin);
void close_file(int handle);
void delete_file(const char* path);
int32_t get_attributes(const char* path);
void set_attributes(const char* path, uint16_t attributes);
int make_directory(const char* path);
void set_file_time(int handle, uint16_t time, uint16_t date);
#if VEZ_UNIX_METADATA
void set_file_time_utc(int handle, int64_t seconds, uint32_t nanoseconds);
void set_permissions(int handle, uint16_t permissions);
#endif

// Output paths begin with target_dir (see sys_set_target); nullptr: every path is taken as given
// (the state before a target is set).
void set_target(const char* target_dir);
#if defined(__linux__)
// POSIX, for tests: the directory relative names below base when each of its components is a
// plain directory, found without openat2 (-1 otherwise); and resolving that way from now on.
int walk_beneath(int base, const char* relative);
void resolve_without_openat2(bool without);
#endif

// Lets the system deliver a pending Ctrl-Break or Ctrl-C (DOS checks for one on a console
// status call); the platform's break catcher then calls note_break.
void poll_keyboard();
// From now on a break calls note_break instead of ending the process.
void catch_break();
// Ends the process with the status; the exit hooks have run.
[[noreturn]] void end_process(int status);
// The path of the running program's file as the system supplies it; nullptr when it
// supplies none.
const char* program_path();

// Shared by every platform (services.cpp).
void note_break();  // safe in a signal or interrupt handler: only marks the request
void set_break_handler(BreakHandler handler);
void poll_console();
int add_exit_hook(ExitHook hook);
[[noreturn]] void exit_run(int status);
// Forgets the exit hooks, the break handler and a pending break (a new in-process run).
void reset_services();

}  // namespace vez::host
