// The sys_ operations of a release build: each one is its host operation (host.h). A test
// build links fault.cpp instead, which wraps the same host operations.
#include "platform/host.h"

namespace vez {

// Each forwarder only passes its arguments on, so a release build has no wrapping layer. A test
// build changes behaviour by linking fault.cpp in place of this file.
int sys_open_read(const char* path) { return host::open_read(path); }
int sys_open_read_write(const char* path) { return host::open_read_write(path); }
// The attributes go through as given, although the create_file of posix.cpp and of memory.cpp both
// ignore them.
int sys_create(const char* path, uint16_t attributes) { return host::create_file(path, attributes); }
int sys_create_new(const char* path) { return host::create_new_file(path); }
void sys_set_target(const char* target_dir) { host::set_target(target_dir); }
int sys_rename(const char* from, const char* to) { return host::rename_file(from, to); }
int32_t sys_read(int handle, void* buffer, uint16_t count) { return host::read_file(handle, buffer, count); }
int32_t sys_write(int handle, const void* bytes, uint16_t count) { return host::write_file(handle, bytes, count); }
// Takes no handle, because the host gathers the writes of only one file at a time (posix.cpp). On
// success the gathered bytes have reached the system.
int sys_flush() { return host::flush_file(); }
int32_t sys_seek(int handle, uint32_t offset, SeekOrigin origin) { return host::seek_file(handle, offset, origin); }
void sys_close(int handle) { host::close_file(handle); }
void sys_delete(const char* path) { host::delete_file(path); }
int32_t sys_get_attributes(const char* path) { return host::get_attributes(path); }
void sys_set_attributes(const char* path, uint16_t attributes) { host::set_attributes(path, attributes); }
int sys_make_directory(const char* path) { return host::make_directory(path); }
void sys_set_file_time(int handle, uint16_t time, uint16_t date) { host::set_file_time(handle, time, date); }
#if VEZ_UNIX_METADATA
// Built only when VEZ_UNIX_METADATA is set, as are the declarations in platform.h and host.h that
// it forwards to.
void sys_set_file_time_utc(int handle, int64_t seconds, uint32_t nanoseconds) {
    host::set_file_time_utc(handle, seconds, nanoseconds);
}
void sys_set_permissions(int handle, uint16_t permissions) { host::set_permissions(handle, permissions); }
#endif
// Goes to the shared services rather than straight to a host's poll_keyboard.
void sys_poll_console() { host::poll_console(); }
void sys_set_break_handler(BreakHandler handler) { host::set_break_handler(handler); }
int sys_add_exit_hook(ExitHook hook) { return host::add_exit_hook(hook); }
// Goes to the shared exit_run, which does not return. The exit hooks have run by the time the
// host's end_process is reached.
void sys_exit(int status) { host::exit_run(status); }
const char* sys_program_path() { return host::program_path(); }

}  // namespace vez
