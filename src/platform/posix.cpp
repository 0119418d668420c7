// System services on POSIX (Linux and the BSDs).
//
// Paths arrive with "\" between directories and are rewritten with "/" before each call.
// DOS attributes map onto permissions: read-only is "no write bits"; a read-only bit on a
// directory is ignored, as DOS does; hidden, system and archive have no counterpart. A file
// without write bits cannot be replaced, even by root, as on DOS.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "platform/host.h"

namespace vez {

const bool SYS_CONSOLE_CRLF = false;
const char SYS_ALT_SEPARATOR = '/';

}  // namespace vez

namespace vez::host {

namespace {

constexpr int PATH_BUFFER_SIZE = 1024;
constexpr int FIRST_FILE_HANDLE = 3;  // never hand out 0 (the callers' "no handle") or a standard stream

char host_path_buffer[PATH_BUFFER_SIZE];
char program_path_buffer[PATH_BUFFER_SIZE];

// The host form of a path, in a static buffer; nullptr when it does not fit.
const char* host_path(const char* path) {
    int i = 0;
    for (; path[i] != 0; ++i) {
        if (i + 1 >= PATH_BUFFER_SIZE) return nullptr;
        host_path_buffer[i] = path[i] == '\\' ? '/' : path[i];
    }
    host_path_buffer[i] = 0;
    return host_path_buffer;
}

// Moves a descriptor above the standard streams so that no file handle is ever 0.
int lift_handle(int fd) {
    if (fd < 0 || fd >= FIRST_FILE_HANDLE) return fd;
    int lifted = fcntl(fd, F_DUPFD_CLOEXEC, FIRST_FILE_HANDLE);
    close(fd);
    return lifted < 0 ? SYS_FAILURE : lifted;
}

// Only regular files are opened. O_NONBLOCK keeps a FIFO or a device of the entry's name from
// holding the open forever; it changes nothing for a regular file.
int open_file(const char* path, int flags, mode_t mode = 0) {
    const char* host = host_path(path);
    if (host == nullptr) return SYS_FAILURE;
    int fd;
    do fd = open(host, flags | O_CLOEXEC | O_NONBLOCK, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return SYS_FAILURE;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return SYS_FAILURE;
    }
    return lift_handle(fd);
}

void on_signal(int) { note_break(); }

}  // namespace

int open_read(const char* path) { return open_file(path, O_RDONLY); }

int open_read_write(const char* path) { return open_file(path, O_RDWR); }

int create_file(const char* path, uint16_t) {
    const char* host = host_path(path);
    if (host == nullptr) return SYS_FAILURE;
    struct stat info;
    // DOS refuses to replace a read-only file; root would not be stopped by the permissions.
    if (stat(host, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0222) == 0) return SYS_FAILURE;
    return open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

int32_t read_file(int handle, void* buffer, uint16_t count) {
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    int32_t total = 0;
    while (total < count) {
        ssize_t n = read(handle, bytes + total, static_cast<size_t>(count - total));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SYS_FAILURE;
        if (n == 0) break;
        total += static_cast<int32_t>(n);
    }
    return total;
}

int32_t write_file(int handle, const void* bytes, uint16_t count) {
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    int32_t total = 0;
    while (total < count) {
        ssize_t n = write(handle, data + total, static_cast<size_t>(count - total));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return total > 0 ? total : SYS_FAILURE;
        total += static_cast<int32_t>(n);
    }
    return total;
}

int32_t seek_file(int handle, uint32_t offset, SeekOrigin origin) {
    off_t result = lseek(handle, static_cast<off_t>(offset), origin == SEEK_FROM_START ? SEEK_SET : SEEK_CUR);
    return result < 0 ? SYS_FAILURE : 0;
}

void close_file(int handle) { close(handle); }

void delete_file(const char* path) {
    const char* host = host_path(path);
    struct stat info;
    if (host != nullptr && lstat(host, &info) == 0 && !S_ISDIR(info.st_mode)) unlink(host);
}

int32_t get_attributes(const char* path) {
    const char* host = host_path(path);
    struct stat info;
    if (host == nullptr || stat(host, &info) != 0) return SYS_FAILURE;
    if (S_ISDIR(info.st_mode)) return ATTRIBUTE_DIRECTORY;
    return (info.st_mode & 0222) == 0 ? ATTRIBUTE_READ_ONLY : 0;
}

void set_attributes(const char* path, uint16_t attributes) {
    const char* host = host_path(path);
    struct stat info;
    if (host == nullptr || stat(host, &info) != 0 || !S_ISREG(info.st_mode)) return;
    mode_t mode = info.st_mode & 07777;
    if ((attributes & ATTRIBUTE_READ_ONLY) != 0)
        mode &= ~static_cast<mode_t>(0222);
    else
        mode |= S_IWUSR;
    if (mode != (info.st_mode & 07777)) chmod(host, mode);
}

int make_directory(const char* path) {
    const char* host = host_path(path);
    if (host == nullptr || mkdir(host, 0777) != 0) return SYS_FAILURE;
    return 0;
}

void set_file_time(int handle, uint16_t time, uint16_t date) {
    struct tm local {};
    local.tm_sec = (time & 0x1F) * 2;
    local.tm_min = (time >> 5) & 0x3F;
    local.tm_hour = time >> 11;
    local.tm_mday = date & 0x1F;
    local.tm_mon = ((date >> 5) & 0x0F) - 1;
    local.tm_year = (date >> 9) + 80;
    local.tm_isdst = -1;
    time_t seconds = mktime(&local);
    if (seconds == static_cast<time_t>(-1)) return;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = seconds;
    times[1].tv_nsec = 0;
    futimens(handle, times);
}

void poll_keyboard() {}

void catch_break() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

void end_process(int status) { exit(status); }

// The system's own record of the executable first; the name the program was started by
// only when that is not available.
const char* program_path() {
    ssize_t n = readlink("/proc/self/exe", program_path_buffer, PATH_BUFFER_SIZE - 1);
    if (n > 0) {
        program_path_buffer[n] = 0;
        return program_path_buffer;
    }
    return program_invocation_name;
}

}  // namespace vez::host
