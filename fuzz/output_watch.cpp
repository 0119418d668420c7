// See output_watch.h. This file takes the place of forward.cpp in fuzz_extract.
#include "output_watch.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/host.h"

namespace vez::fuzz {

namespace {

// What one run did to its output files, from watch_start up to its end.
struct Record {
    // Files opened read-write or created, while still open; note_close takes them out again.
    std::vector<std::pair<int, std::string>> open_outputs;  // handle, path
    // Only these paths count as deletions after exit, so removing a file the run did not make is
    // ignored.
    std::vector<std::string> created;
    bool exited = false;
    std::vector<std::string> open_at_exit;
    std::vector<std::string> deleted_after_exit;
};
// A single record shared by all runs; watch_start replaces it with an empty one.
Record record;

void note_output(int handle, const char* path) {
    // A failed open returns a negative handle and opens nothing, so it is not recorded.
    if (handle >= 0) record.open_outputs.emplace_back(handle, path);
}

void note_close(int handle) {
    // Handles of closed files are removed, so a handle the host gives out again is matched only to
    // its current file.
    auto it = std::find_if(record.open_outputs.begin(), record.open_outputs.end(),
                           [handle](const auto& output) { return output.first == handle; });
    if (it != record.open_outputs.end()) record.open_outputs.erase(it);
}

void note_exit() {
    record.exited = true;
    // A snapshot of the files still open when sys_exit is called: the unfinished outputs.
    for (const auto& output : record.open_outputs) record.open_at_exit.push_back(output.second);
}

void note_delete(const char* path) {
    // Deletions before exit, such as removing an old file, are not part of the check.
    if (!record.exited) return;
    if (std::find(record.created.begin(), record.created.end(), path) == record.created.end()) return;
    record.deleted_after_exit.emplace_back(path);
}

// Takes a copy, so the lists compare as sets of names whatever their order and whatever order the
// deletions happened in.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

void watch_start() { record = Record{}; }

bool outputs_settled() {
    return record.exited && record.open_outputs.empty() &&
           sorted(record.open_at_exit) == sorted(record.deleted_after_exit);
}

}  // namespace vez::fuzz

namespace vez {

using fuzz::note_close;
using fuzz::note_delete;
using fuzz::note_exit;
using fuzz::note_output;
using fuzz::record;

int sys_open_read(const char* path) { return host::open_read(path); }
int sys_open_read_write(const char* path) {
    // Recorded as open but not as created, so such a file can only settle if it is closed before
    // exit.
    int handle = host::open_read_write(path);
    note_output(handle, path);
    return handle;
}
int sys_create(const char* path, uint16_t attributes) {
    int handle = host::create_file(path, attributes);
    // Recorded before note_output, so a later delete of this path can be matched.
    if (handle >= 0) record.created.emplace_back(path);
    note_output(handle, path);
    return handle;
}
int sys_create_new(const char* path) {
    int handle = host::create_new_file(path);
    if (handle >= 0) record.created.emplace_back(path);
    note_output(handle, path);
    return handle;
}
void sys_set_target(const char* target_dir) { host::set_target(target_dir); }
int sys_rename(const char* from, const char* to) { return host::rename_file(from, to); }
int32_t sys_read(int handle, void* buffer, uint16_t count) { return host::read_file(handle, buffer, count); }
int32_t sys_write(int handle, const void* bytes, uint16_t count) { return host::write_file(handle, bytes, count); }
int sys_flush() { return host::flush_file(); }
int32_t sys_seek(int handle, uint32_t offset, SeekOrigin origin) { return host::seek_file(handle, offset, origin); }
void sys_close(int handle) {
    // Noted before the host closes it, whatever the host then returns.
    note_close(handle);
    host::close_file(handle);
}
void sys_delete(const char* path) {
    // The path is noted whether or not the host's delete succeeds.
    note_delete(path);
    host::delete_file(path);
}
int32_t sys_get_attributes(const char* path) { return host::get_attributes(path); }
void sys_set_attributes(const char* path, uint16_t attributes) { host::set_attributes(path, attributes); }
int sys_make_directory(const char* path) { return host::make_directory(path); }
void sys_set_file_time(int handle, uint16_t time, uint16_t date) { host::set_file_time(handle, time, date); }
#if VEZ_UNIX_METADATA
void sys_set_file_time_utc(int handle, int64_t seconds, uint32_t nanoseconds) {
    host::set_file_time_utc(handle, seconds, nanoseconds);
}
void sys_set_permissions(int handle, uint16_t permissions) { host::set_permissions(handle, permissions); }
#endif
void sys_poll_console() { host::poll_console(); }
void sys_set_break_handler(BreakHandler handler) { host::set_break_handler(handler); }
int sys_add_exit_hook(ExitHook hook) { return host::add_exit_hook(hook); }
// The run ends here by a long jump: nothing with a destructor may be alive on this frame.
void sys_exit(int status) {
    // Must come before host::exit_run, which does not return here; every deletion noted after it,
    // such as one made by an exit hook, counts as a deletion after exit.
    note_exit();
    host::exit_run(status);
}
const char* sys_program_path() { return host::program_path(); }

}  // namespace vez
