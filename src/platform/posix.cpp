// System services on POSIX (Linux and the BSDs).
//
// Paths arrive with "\" between directories and are rewritten with "/" before each call.
// DOS attributes map onto permissions: read-only is "no write bits"; a read-only bit on a
// directory is ignored, as DOS does; hidden, system and archive have no counterpart. A file
// without write bits cannot be replaced, even by root, as on DOS.
//
// Console text is gathered and written in one piece before any operation that moves data (a
// read or seek that reaches the system, a write to a file) and at the end of the process, so
// that whenever the stub may wait (a slow disk, a full pipe) the screen shows what it would show
// unbuffered (the first write to a new file aside), while the stub's byte-sized prints cost one
// system call per stretch of text. The operations on names and handles alone
// (open, stat, times, mode, close, directories) leave the text gathered. The program's own
// file is read through a buffer that seeks keep correct.
//
// A file's window-sized writes are gathered too and go to the system a few hundred kilobytes
// at a time (the system takes large writes for much less work a byte), at the latest when
// flush_file is called, which the extractor does before it finishes each file. A write the
// system refuses is still reported as if nothing had been gathered: the text the console has
// taken since the refused bytes were handed over is held back until they are written, and
// when the system refuses them that text is dropped and the failure is reported (by the write
// that found it, or by flush_file), so that the screen ends as an unbuffered write would have
// left it.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "platform/host.h"
#include "platform/read_buffer.h"

namespace vez {

const bool SYS_CONSOLE_CRLF = false;
const char SYS_ALT_SEPARATOR = '/';
const bool SYS_DEFAULT_OWN_NAME = false;
const bool SYS_RESERVED_NAMES = false;

}  // namespace vez

namespace vez::host {

namespace {

constexpr int PATH_BUFFER_SIZE = 1024;
constexpr int FIRST_FILE_HANDLE = 3;  // never hand out 0 (the callers' "no handle") or a standard stream

constexpr uint16_t CONSOLE_BUFFER_SIZE = 4096;

char host_path_buffer[PATH_BUFFER_SIZE];
char program_path_buffer[PATH_MAX];

char console_buffer[CONSOLE_BUFFER_SIZE];
uint16_t console_used;
uint32_t console_taken;  // every byte of console text taken so far, modulo 2^32

// The gathered writes of one file: the bytes, and for each write where its bytes end and how
// much console text had been taken when it was handed over. A write shorter than a window to a
// file with nothing gathered (most files are one such write) goes out at once.
constexpr uint32_t OUTPUT_BUFFER_SIZE = 1u << 18;
constexpr uint16_t DIRECT_WRITE_BELOW = 26624;  // the stub's window
constexpr int MAX_GATHERED_WRITES = 16;
struct GatheredWrite {
    uint32_t end;
    uint32_t console_mark;
};
uint8_t output_buffer[OUTPUT_BUFFER_SIZE];
uint32_t output_used;
int output_handle = -1;
GatheredWrite gathered[MAX_GATHERED_WRITES];
int gathered_count;

ReadBuffer read_buffer;

// All of count bytes, or -1 when a write fails before any was written.
int32_t write_all(int fd, const void* bytes, uint32_t count) {
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    uint32_t total = 0;
    while (total < count) {
        ssize_t n = write(fd, data + total, count - total);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return total > 0 ? static_cast<int32_t>(total) : SYS_FAILURE;
        total += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(total);
}

// Console output that fails changes nothing for the run, as unbuffered output would not. Text
// taken after a gathered write was handed over stays held while the write is gathered (see
// above), unless it fills the buffer: the extractor prints no more than a progress mark between
// two writes of a file, so that does not happen.
void flush_console() {
    uint16_t count = console_used;
    if (gathered_count > 0) {
        const uint32_t held = console_taken - gathered[0].console_mark;
        count = static_cast<uint16_t>(held < console_used ? console_used - held : 0);
    }
    if (count == 0) return;
    write_all(STANDARD_OUTPUT, console_buffer, count);
    console_used = static_cast<uint16_t>(console_used - count);
    memmove(console_buffer, console_buffer + count, console_used);
}

// The gathered writes to the system; the gathered bytes are gone either way. 0, or -1 when the
// system took only part of them: then, where the failure is reported, the console text taken
// since the first write not taken in full was handed over is dropped, as that write would have
// ended the run before the text was printed. Elsewhere (a file closed or timed without a
// flush, the end of the process) nothing is reported.
int write_gathered(bool reported) {
    if (output_used == 0) return 0;
    const int32_t written = write_all(output_handle, output_buffer, output_used);
    const uint32_t taken = written < 0 ? 0 : static_cast<uint32_t>(written);
    int result = 0;
    if (taken < output_used) {
        int failed = 0;
        while (gathered[failed].end <= taken) ++failed;
        if (reported) {
            const uint32_t dropped = console_taken - gathered[failed].console_mark;
            console_used = static_cast<uint16_t>(dropped < console_used ? console_used - dropped : 0);
            console_taken = gathered[failed].console_mark;
        }
        result = SYS_FAILURE;
    }
    output_used = 0;
    gathered_count = 0;
    return result;
}

// Up to count bytes by as many reads as it takes; fewer only at the end of the file.
int32_t read_fully(int fd, uint8_t* bytes, uint32_t count) {
    uint32_t total = 0;
    while (total < count) {
        ssize_t n = read(fd, bytes + total, count - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SYS_FAILURE;
        if (n == 0) break;
        total += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(total);
}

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

// Output paths begin with the target directory, whose first trusted_length bytes are trusted as
// given (links in it are followed). Below it no link is followed, neither a directory on the
// way (it must be a plain directory: openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS,
// or where the kernel lacks it a walk that opens each component with O_NOFOLLOW) nor the last
// component. The target directory and the directory last resolved below it stay open between
// operations (consecutive entries mostly share one); both are dropped when a directory is
// made or an operation fails, so that a directory replaced during the run is found afresh.
size_t trusted_length = static_cast<size_t>(-1);  // until a target is set, every path is taken as given
int target_fd = -1;                               // the target directory, or -1: not open (AT_FDCWD stands for "")
int parent_fd = -1;                               // the directory below it named by parent_key
char parent_key[PATH_BUFFER_SIZE];
bool openat2_missing;

// The directory this run made last (its path below the target, as parent_key), and the
// greatest name, in ASCII case-blind order, created in it since: a name of ASCII characters
// beyond that one cannot be there (the run made the directory empty) unless another process
// put it there. Such a name is answered "not there" without a system call, and its create
// takes nothing that exists. A new file made in any other way forgets the directory.
bool fresh_known;
char fresh_key[PATH_BUFFER_SIZE];
char fresh_last[PATH_BUFFER_SIZE];

struct Place {
    int dir;           // AT_FDCWD, or a directory below the target that holds name
    const char* name;  // within dir (the whole host path for AT_FDCWD)
    bool trusted;      // a path within the target directory as given: links followed
};

void forget_places() {
    if (parent_fd >= 0) close(parent_fd);
    if (target_fd >= 0) close(target_fd);
    parent_fd = -1;
    target_fd = -1;
    parent_key[0] = 0;
}

int target_directory(const char* host) {
    if (trusted_length == 0) return AT_FDCWD;
    if (target_fd < 0) {
        char target[PATH_BUFFER_SIZE];
        memcpy(target, host, trusted_length);
        target[trusted_length] = 0;
        target_fd = open(target, O_PATH | O_DIRECTORY);
    }
    return target_fd;
}

struct ResolveHow {  // the kernel's struct open_how
    uint64_t flags;
    uint64_t mode;
    uint64_t resolve;
};
constexpr uint64_t RESOLVE_NO_SYMLINKS_BIT = 0x04;
constexpr uint64_t RESOLVE_BENEATH_BIT = 0x08;
#ifndef SYS_openat2
constexpr long SYS_openat2 = 437;
#endif

// The directory relative (no "..": such names are refused before) names below base, when each
// of its components is a plain directory; -1 otherwise.
int open_beneath(int base, const char* relative) {
    if (!openat2_missing) {
        ResolveHow how{static_cast<uint64_t>(O_PATH | O_DIRECTORY), 0, RESOLVE_BENEATH_BIT | RESOLVE_NO_SYMLINKS_BIT};
        long fd = syscall(SYS_openat2, base, relative, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != ENOSYS && errno != EPERM && errno != EINVAL && errno != E2BIG) return -1;
        openat2_missing = true;
    }
    return walk_beneath(base, relative);
}

}  // namespace

// The walk without openat2, open for tests.
int walk_beneath(int base, const char* relative) {
    char component[PATH_BUFFER_SIZE];
    int dir = base;
    const char* p = relative;
    while (*p != 0) {
        size_t length = 0;
        while (p[length] != 0 && p[length] != '/') ++length;
        if (length >= sizeof component) break;
        memcpy(component, p, length);
        component[length] = 0;
        p += length;
        if (*p == '/') ++p;
        if (length == 0 || (length == 1 && component[0] == '.')) continue;
        // O_DIRECTORY refuses a link that O_NOFOLLOW leaves unfollowed.
        int next = -1;
        if (!(length == 2 && component[0] == '.' && component[1] == '.'))
            next = openat(dir, component, O_PATH | O_DIRECTORY | O_NOFOLLOW);
        if (dir != base) close(dir);
        if (next < 0) return -1;
        dir = next;
    }
    if (*p != 0) {
        if (dir != base) close(dir);
        return -1;
    }
    if (dir != base) return dir;
    return base == AT_FDCWD ? open(".", O_PATH | O_DIRECTORY) : fcntl(base, F_DUPFD, 0);
}

void resolve_without_openat2(bool without) { openat2_missing = without; }

void set_target(const char* target_dir) {
    forget_places();
    fresh_known = false;
    trusted_length = target_dir == nullptr ? static_cast<size_t>(-1) : strlen(target_dir);
}

namespace {

// Where path's last component lies (see trusted_length); false when the path does not fit or
// a directory on the way below the target cannot be opened as a plain directory.
bool place_of(const char* path, Place& place) {
    const char* host = host_path(path);
    if (host == nullptr) return false;
    size_t length = strlen(host);
    if (length <= trusted_length) {
        place = {AT_FDCWD, host, true};
        return true;
    }
    const char* below = host + trusted_length;
    const char* last = strrchr(below, '/');
    int base = target_directory(host);
    if (base == -1) return false;
    if (last == nullptr) {
        place = {base, below, false};
        return true;
    }
    size_t key = static_cast<size_t>(last - below);
    if (parent_fd < 0 || strlen(parent_key) != key || memcmp(parent_key, below, key) != 0) {
        if (parent_fd >= 0) close(parent_fd);
        memcpy(parent_key, below, key);
        parent_key[key] = 0;
        parent_fd = open_beneath(base, parent_key);
        if (parent_fd < 0) {
            parent_key[0] = 0;
            return false;
        }
    }
    place = {parent_fd, last + 1, false};
    return true;
}

// ASCII case-blind order of two names: below, equal to or above 0.
int compare_folded(const char* a, const char* b) {
    for (;; ++a, ++b) {
        int x = static_cast<unsigned char>(*a);
        int y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') x |= 0x20;
        if (y >= 'A' && y <= 'Z') y |= 0x20;
        if (x != y || x == 0) return x - y;
    }
}

bool in_fresh_directory(const Place& place) {
    return fresh_known && parent_fd >= 0 && place.dir == parent_fd && strcmp(parent_key, fresh_key) == 0;
}

// A name that the directory made last cannot hold (see fresh_known).
bool known_absent(const Place& place) {
    if (!in_fresh_directory(place)) return false;
    for (const char* p = place.name; *p != 0; ++p)
        if (static_cast<unsigned char>(*p) >= 0x80) return false;
    return compare_folded(place.name, fresh_last) > 0;
}

// A name made at place: the greatest so far in the directory made last, or that directory is
// forgotten (the name might lie in it under another spelling of its path).
void note_created(const Place& place) {
    if (!in_fresh_directory(place))
        fresh_known = false;
    else if (compare_folded(place.name, fresh_last) > 0)
        strcpy(fresh_last, place.name);
}

// A regular file's descriptor, opened at place without following a link below the target.
// Only regular files are opened (what O_CREAT with O_EXCL opens was made by it: a regular
// file, not looked at again). O_NONBLOCK keeps a FIFO or a device of the entry's name from
// holding the open forever; it changes nothing for a regular file. The stub starts no other
// program, so no descriptor needs the close-on-exec flag (which some C libraries set with a
// second system call per open).
int open_at(const Place& place, int flags, mode_t mode = 0) {
    int fd;
    do fd = openat(place.dir, place.name, flags | O_NONBLOCK | (place.trusted ? 0 : O_NOFOLLOW), mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return fd;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The handle for a descriptor; a failure drops the directories held open.
int checked(int fd) {
    if (fd < 0) {
        forget_places();
        return SYS_FAILURE;
    }
    return lift_handle(fd);
}

void on_signal(int) { note_break(); }

}  // namespace

// The program's own file is the one file read in small pieces: it gets the read buffer.
int open_read(const char* path) {
    flush_console();
    const char* host = host_path(path);
    int fd = host == nullptr ? -1 : open_at(Place{AT_FDCWD, host, true}, O_RDONLY);
    int handle = fd < 0 ? SYS_FAILURE : lift_handle(fd);
    if (handle >= 0) start_buffered(read_buffer, handle);
    return handle;
}

int open_read_write(const char* path) {
    Place place;
    if (!place_of(path, place)) return SYS_FAILURE;
    return checked(open_at(place, O_RDWR));
}

namespace {

// A file just created, not yet written to: its first write leaves the console text gathered
// (most files are a single write, and their line then costs no system call of its own).
int unwritten_handle = -1;

int created(int handle) {
    if (handle >= 0) unwritten_handle = handle;
    return handle;
}

// A new file made at place, nothing taken that exists (a link of the name is not followed).
int create_exclusive(const Place& place) {
    int fd = open_at(place, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) note_created(place);
    return fd;
}

int create_output(const char* path) {
    Place place;
    if (!place_of(path, place)) return SYS_FAILURE;
    // A new file first: what O_EXCL creates is a regular file, and nothing is replaced (a link
    // of the name is not followed). A name known to be free that is taken after all was put
    // there by someone else since: it is not replaced.
    const bool absent = known_absent(place);
    int fd = create_exclusive(place);
    if (fd >= 0 || errno != EEXIST || absent) return checked(fd);
    struct stat info;
    if (fstatat(place.dir, place.name, &info, place.trusted ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return checked(-1);
    // A link below the target is replaced itself, never its target.
    if (S_ISLNK(info.st_mode)) {
        if (unlinkat(place.dir, place.name, 0) != 0) return checked(-1);
        return checked(create_exclusive(place));
    }
    // DOS refuses to replace a read-only file; root would not be stopped by the permissions.
    if (S_ISREG(info.st_mode) && (info.st_mode & 0222) == 0) return SYS_FAILURE;
    return checked(open_at(place, O_WRONLY | O_CREAT | O_TRUNC, 0666));
}

}  // namespace

int create_file(const char* path, uint16_t) { return created(create_output(path)); }

int create_new_file(const char* path) {
    Place place;
    if (!place_of(path, place)) return SYS_FAILURE;
    return created(checked(create_exclusive(place)));
}

// Within one directory: the new name is taken whatever it is, a link included (never its
// target).
int rename_file(const char* from, const char* to) {
    Place place;
    if (!place_of(from, place)) return SYS_FAILURE;
    char from_name[PATH_BUFFER_SIZE];
    strcpy(from_name, place.name);
    const int from_dir = place.dir;
    if (!place_of(to, place) || place.dir != from_dir) return SYS_FAILURE;
    if (renameat(from_dir, from_name, place.dir, place.name) == 0) {
        note_created(place);
        return 0;
    }
    forget_places();
    return SYS_FAILURE;
}

int32_t read_file(int handle, void* buffer, uint16_t count) {
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    if (handle != read_buffer.handle) {
        flush_console();
        return read_fully(handle, bytes, count);
    }
    return read_buffered(read_buffer, bytes, count, [handle](uint8_t* chunk, uint32_t size) {
        flush_console();
        return read_fully(handle, chunk, size);
    });
}

int32_t write_file(int handle, const void* bytes, uint16_t count) {
    if (handle == STANDARD_OUTPUT) {
        if (count > CONSOLE_BUFFER_SIZE - console_used) flush_console();
        if (count > CONSOLE_BUFFER_SIZE - console_used) {
            // Held text that fills the buffer goes out after all.
            write_all(handle, console_buffer, console_used);
            console_used = 0;
        }
        console_taken += count;
        if (count > CONSOLE_BUFFER_SIZE) return write_all(handle, bytes, count);
        memcpy(console_buffer + console_used, bytes, count);
        console_used = static_cast<uint16_t>(console_used + count);
        return count;
    }
    // Another file's gathered writes go first (the extractor has flushed them already).
    if (handle != output_handle && write_gathered(true) != 0) return SYS_FAILURE;
    if (output_used == 0 && count < DIRECT_WRITE_BELOW) {
        if (handle != unwritten_handle) flush_console();
        unwritten_handle = -1;
        return write_all(handle, bytes, count);
    }
    if ((count > OUTPUT_BUFFER_SIZE - output_used || gathered_count == MAX_GATHERED_WRITES) &&
        write_gathered(true) != 0)
        return SYS_FAILURE;
    unwritten_handle = -1;
    output_handle = handle;
    memcpy(output_buffer + output_used, bytes, count);
    output_used += count;
    gathered[gathered_count++] = {output_used, console_taken};
    return count;
}

int flush_file() { return write_gathered(true); }

int32_t seek_file(int handle, uint32_t offset, SeekOrigin origin) {
    if (handle != read_buffer.handle) {
        flush_console();
        off_t result = lseek(handle, static_cast<off_t>(offset), origin == SEEK_FROM_START ? SEEK_SET : SEEK_CUR);
        return result < 0 ? SYS_FAILURE : 0;
    }
    return seek_buffered(read_buffer, offset, origin, [handle](int64_t target) {
        flush_console();
        return lseek(handle, static_cast<off_t>(target), SEEK_SET) >= 0;
    });
}

void close_file(int handle) {
    if (handle == output_handle) {
        write_gathered(false);
        output_handle = -1;
    }
    if (handle == read_buffer.handle) read_buffer.handle = 0;
    if (handle == unwritten_handle) unwritten_handle = -1;
    close(handle);
}

void delete_file(const char* path) {
    Place place;
    struct stat info;
    if (place_of(path, place) && fstatat(place.dir, place.name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(info.st_mode))
        unlinkat(place.dir, place.name, 0);
}

// A link below the target counts as a file (it is never followed), one that may be replaced.
int32_t get_attributes(const char* path) {
    Place place;
    struct stat info;
    if (!place_of(path, place) || known_absent(place) ||
        fstatat(place.dir, place.name, &info, place.trusted ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return SYS_FAILURE;
    if (S_ISLNK(info.st_mode)) return 0;
    if (S_ISDIR(info.st_mode)) return ATTRIBUTE_DIRECTORY;
    return (info.st_mode & 0222) == 0 ? ATTRIBUTE_READ_ONLY : 0;
}

void set_attributes(const char* path, uint16_t attributes) {
    Place place;
    if (!place_of(path, place)) return;
    int fd = open_at(place, O_RDONLY);
    struct stat info;
    if (fd < 0) return;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        mode_t mode = info.st_mode & 07777;
        if ((attributes & ATTRIBUTE_READ_ONLY) != 0)
            mode &= ~static_cast<mode_t>(0222);
        else
            mode |= S_IWUSR;
        if (mode != (info.st_mode & 07777)) fchmod(fd, mode);
    }
    close(fd);
}

int make_directory(const char* path) {
    Place place;
    if (!place_of(path, place)) return SYS_FAILURE;
    int result = mkdirat(place.dir, place.name, 0777);
    if (result == 0) {
        // An empty directory: it becomes the one whose names are known (see fresh_known).
        fresh_known = !place.trusted;
        if (fresh_known) {
            strcpy(fresh_key, host_path_buffer + trusted_length);
            fresh_last[0] = 0;
        }
    }
    // Directories resolved before may have been replaced since: resolve afresh from now on.
    forget_places();
    return result == 0 ? 0 : SYS_FAILURE;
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
    if (handle == output_handle) write_gathered(false);
    time_t seconds = mktime(&local);
    if (seconds == static_cast<time_t>(-1)) return;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = seconds;
    times[1].tv_nsec = 0;
    futimens(handle, times);
}

#if VEZ_UNIX_METADATA
// The seconds go to the system as they are: no time zone, and none of mktime's range limits.
void set_file_time_utc(int handle, int64_t seconds, uint32_t nanoseconds) {
    if (handle == output_handle) write_gathered(false);
    time_t system_seconds = static_cast<time_t>(seconds);
    if (static_cast<int64_t>(system_seconds) != seconds) return;  // beyond a 32-bit time_t
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = system_seconds;
    times[1].tv_nsec = static_cast<long>(nanoseconds);
    futimens(handle, times);
}

// The umask is read once, by setting it and putting it back (a single-threaded process loses
// nothing), and the bits are set through the handle that wrote the file: no path is looked up
// again.
void set_permissions(int handle, uint16_t permissions) {
    static mode_t mask = static_cast<mode_t>(-1);
    if (mask == static_cast<mode_t>(-1)) {
        mask = umask(0);
        umask(mask);
    }
    fchmod(handle, static_cast<mode_t>(permissions & 0777) & ~mask);
}
#endif

void poll_keyboard() {}

// Ctrl-C, a request to end (kill) and a closed terminal are all a break: the run stops at the
// next poll and the partial file goes. A console that has gone away (a closed pipe) is a
// console write that fails, which changes nothing for the run, rather than the end of it.
void catch_break() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void end_process(int status) {
    write_gathered(false);
    flush_console();
    exit(status);
}

// The system's own record of the executable first; without /proc (or when the path does not
// fit), the path the kernel started the program from (AT_EXECFN: a name found through PATH is
// the full path there, and the program has not changed directory since). Never argv[0]: a bare
// name found through PATH would open a file of that name in the current directory.
const char* program_path() {
    ssize_t n = readlink("/proc/self/exe", program_path_buffer, sizeof program_path_buffer);
    if (n > 0 && static_cast<size_t>(n) < sizeof program_path_buffer) {
        program_path_buffer[n] = 0;
        return program_path_buffer;
    }
    // The kernel hands the address over as a number.
    const char* started_as = reinterpret_cast<const char*>(getauxval(AT_EXECFN));  // NOLINT(performance-no-int-to-ptr)
    return started_as != nullptr && *started_as != 0 ? started_as : nullptr;
}

}  // namespace vez::host
