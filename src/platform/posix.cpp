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
#if defined(__linux__) && VEZ_UNIX_METADATA
#include <sys/xattr.h>
#endif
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

// The console text still gathered that was taken since mark (a count of console_taken).
uint16_t text_since(uint32_t mark) {
    const uint32_t since = console_taken - mark;
    return static_cast<uint16_t>(since < console_used ? since : console_used);
}

// Console output that fails changes nothing for the run, as unbuffered output would not. Text
// taken after a gathered write was handed over stays held while the write is gathered (see
// above), unless held_too: the console buffer is full of it (the extractor prints no more than
// a progress mark between two writes of a file, so that does not happen).
void flush_console(bool held_too = false) {
    uint16_t count = console_used;
    if (gathered_count > 0 && !held_too) count = static_cast<uint16_t>(count - text_since(gathered[0].console_mark));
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
            console_used = static_cast<uint16_t>(console_used - text_since(gathered[failed].console_mark));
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
// component. The target directory and the few directories last resolved below it stay open
// between operations: the packer stores names sorted, so a directory's files come between
// those of its subdirectories ("d/a", "d/sub/x", "d/z") and each of them is resolved once.
// All are dropped when an operation fails, so that a directory replaced during the run is
// found afresh by the caller's walk and retry.
size_t trusted_length = static_cast<size_t>(-1);  // until a target is set, every path is taken as given
int target_fd = -1;                               // the target directory, or -1: not open (AT_FDCWD stands for "")
bool openat2_missing;

// A directory below the target, held open under its path there. A directory that this run
// made is known while it stays here: it was empty when made, so a name of ASCII characters
// that matches, ASCII case aside, none that the run created in it since cannot be there unless
// another process put it there. Such a name is answered "not there" without a system call,
// and its create takes nothing that exists. Two things tell it: the greatest name created, in
// ASCII case-blind order (names mostly come in order), and a filter of those names' hashes
// (the packer's order is not case-blind: "X_B" comes before "x_a"), which cannot miss a name
// put in it. A non-ASCII name created there may match an ASCII one on some file systems: the
// filter is then of no more use. A name created in a directory that may be the same one under
// another spelling of its path ends what is known.
constexpr int CACHED_DIRECTORIES = 8;  // the descriptors held, besides the target's
constexpr uint32_t NAME_FILTER_BITS = 4096;
struct CachedDirectory {
    bool held;       // fd is open and names the directory at key
    bool fresh;      // made by this run: last and names are known
    bool non_ascii;  // a non-ASCII name was created in it: names is of no use
    uint8_t acl;     // whether it has a default ACL (see umask_decides): ACL_UNKNOWN, ...
    int fd;
    uint32_t used;                        // when last used: the least recent slot takes a new directory
    char key[PATH_BUFFER_SIZE];           // the path below the target, as it was given
    char last[PATH_BUFFER_SIZE];          // the greatest name created in it since it was made
    uint8_t names[NAME_FILTER_BITS / 8];  // two bits set for each name created in it since
};
CachedDirectory cached[CACHED_DIRECTORIES];
uint32_t use_clock;

struct Place {
    int dir;           // AT_FDCWD, or a directory below the target that holds name
    const char* name;  // within dir (the whole host path for AT_FDCWD)
    bool trusted;      // a path within the target directory as given: links followed
    int slot;          // the cached directory that dir is, or -1 (the target, or AT_FDCWD)
};

// What is known of a directory's default ACL, which takes the umask's place in the permission
// bits of the files made in it (see umask_decides).
constexpr uint8_t ACL_UNKNOWN = 0;
constexpr uint8_t ACL_NONE = 1;
constexpr uint8_t ACL_SOME = 2;  // or not to be told
uint8_t target_acl;              // the target directory's

void drop_cached(CachedDirectory& directory) {
    if (directory.held) close(directory.fd);
    directory.held = false;
    directory.fresh = false;
    directory.acl = ACL_UNKNOWN;
}

void forget_places() {
    for (CachedDirectory& directory : cached) drop_cached(directory);
    if (target_fd >= 0) close(target_fd);
    target_fd = -1;
    target_acl = ACL_UNKNOWN;
}

// A free slot, or the least recently used one, emptied.
int take_slot() {
    int slot = 0;
    for (int i = 1; i < CACHED_DIRECTORIES && cached[slot].held; ++i)
        if (!cached[i].held || cached[i].used < cached[slot].used) slot = i;
    drop_cached(cached[slot]);
    return slot;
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
        place = {AT_FDCWD, host, true, -1};
        return true;
    }
    const char* below = host + trusted_length;
    const char* last = strrchr(below, '/');
    int base = target_directory(host);
    if (base == -1) return false;
    if (last == nullptr) {
        place = {base, below, false, -1};
        return true;
    }
    size_t key_length = static_cast<size_t>(last - below);
    int slot = 0;
    while (slot < CACHED_DIRECTORIES && !(cached[slot].held && strlen(cached[slot].key) == key_length &&
                                          memcmp(cached[slot].key, below, key_length) == 0))
        ++slot;
    if (slot == CACHED_DIRECTORIES) {
        slot = take_slot();
        CachedDirectory& directory = cached[slot];
        memcpy(directory.key, below, key_length);
        directory.key[key_length] = 0;
        directory.fd = open_beneath(base, directory.key);
        if (directory.fd < 0) return false;
        directory.held = true;
    }
    cached[slot].used = ++use_clock;
    place = {cached[slot].fd, last + 1, false, slot};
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

// The next component of a path below the target from p on: empty and "." ones are passed
// over (".." is refused before).
const char* next_component(const char* p) {
    for (;;) {
        while (*p == '/') ++p;
        if (p[0] != '.' || (p[1] != '/' && p[1] != 0)) return p;
        ++p;
    }
}

// Whether path a below the target may name the directory that path b names (or, with
// or_below, one below it) under another spelling: ASCII case, "." or empty components, or
// another form of the same non-ASCII characters (which some file systems take as equal). No
// link below the target is followed, so paths that differ otherwise name different
// directories.
bool may_name(const char* a, const char* b, bool or_below) {
    for (a = next_component(a), b = next_component(b);; a = next_component(a), b = next_component(b)) {
        if (*b == 0) return *a == 0 || or_below;
        if (*a == 0) return false;
        for (; *a != 0 && *a != '/' && *b != 0 && *b != '/'; ++a, ++b) {
            int x = static_cast<unsigned char>(*a);
            int y = static_cast<unsigned char>(*b);
            if (x >= 0x80 || y >= 0x80) {
                if (x != y) return true;
                continue;
            }
            if (x >= 'A' && x <= 'Z') x |= 0x20;
            if (y >= 'A' && y <= 'Z') y |= 0x20;
            if (x != y) return false;
        }
        // One component may go on where the other ends: different unless with a non-ASCII byte.
        if (*a != 0 && *a != '/') return static_cast<unsigned char>(*a) >= 0x80;
        if (*b != 0 && *b != '/') return static_cast<unsigned char>(*b) >= 0x80;
    }
}

bool is_ascii(const char* name) {
    for (; *name != 0; ++name)
        if (static_cast<unsigned char>(*name) >= 0x80) return false;
    return true;
}

// The two bits of an ASCII name, ASCII case aside, in a directory's names filter; with set,
// they are set first. Whether both are set.
bool filter_name(CachedDirectory& directory, const char* name, bool set) {
    uint32_t hash = 2166136261u;
    for (; *name != 0; ++name) {
        uint32_t c = static_cast<unsigned char>(*name);
        if (c >= 'A' && c <= 'Z') c |= 0x20;
        hash = (hash ^ c) * 16777619u;
    }
    const uint32_t bits[2] = {hash % NAME_FILTER_BITS, (hash >> 16) % NAME_FILTER_BITS};
    bool both = true;
    for (uint32_t bit : bits) {
        uint8_t& byte = directory.names[bit / 8];
        const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
        if (set) byte |= mask;
        both = both && (byte & mask) != 0;
    }
    return both;
}

// A name that a directory made by this run cannot hold (see CachedDirectory).
bool known_absent(const Place& place) {
    if (place.slot < 0 || !cached[place.slot].fresh || !is_ascii(place.name)) return false;
    CachedDirectory& directory = cached[place.slot];
    return compare_folded(place.name, directory.last) > 0 ||
           (!directory.non_ascii && !filter_name(directory, place.name, false));
}

// A name made at place: put among those known in its directory when that one's names are
// known; what is known of a directory that may be the same one under another spelling of its
// path ends. A name made in the target directory leaves them all (a made directory is never
// the target, however spelt), one made in or above it by its whole path ends them all.
void note_created(const Place& place) {
    for (int i = 0; i < CACHED_DIRECTORIES; ++i) {
        CachedDirectory& directory = cached[i];
        if (!directory.fresh) continue;
        if (i == place.slot) {
            if (compare_folded(place.name, directory.last) > 0) strcpy(directory.last, place.name);
            if (is_ascii(place.name))
                filter_name(directory, place.name, true);
            else
                directory.non_ascii = true;
        } else if (place.trusted || (place.slot >= 0 && may_name(cached[place.slot].key, directory.key, false))) {
            directory.fresh = false;
        }
    }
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
    int fd = host == nullptr ? -1 : open_at(Place{AT_FDCWD, host, true, -1}, O_RDONLY);
    int handle = fd < 0 ? SYS_FAILURE : lift_handle(fd);
    if (handle >= 0) start_buffered(read_buffer, handle);
    return handle;
}

// A directory of the name is an answer found through the directory that holds it, which
// therefore stays held: a directory entry asks so of its own directory.
int open_read_write(const char* path) {
    Place place;
    if (!place_of(path, place)) return SYS_FAILURE;
    errno = 0;
    int fd = open_at(place, O_RDWR);
    if (fd < 0 && errno == EISDIR) return SYS_FAILURE;
    return checked(fd);
}

namespace {

// A file just created, not yet written to: its first write leaves the console text gathered
// (most files are a single write, and their line then costs no system call of its own).
int unwritten_handle = -1;

int created(int handle) {
    if (handle >= 0) unwritten_handle = handle;
    return handle;
}

// The mode new files are made with: the umask, or a default ACL of their directory, takes bits
// away.
constexpr mode_t NEW_FILE_MODE = 0666;

// The handle of the file create_output has just made (with O_EXCL) in a directory without a
// default ACL: its permission bits are NEW_FILE_MODE less the umask, so that set_permissions
// need not set those again. -1: none.
int known_mode_handle = -1;

// Whether the umask alone takes bits from the mode of new files at place (Linux: a default ACL
// of their directory decides in its stead). Asked once of each directory held and of the
// target directory; false where it cannot be told.
bool umask_decides(const Place& place) {
#if defined(__linux__) && VEZ_UNIX_METADATA
    if (place.trusted) return false;
    // Below the target, or in the target directory itself (the current one for AT_FDCWD).
    uint8_t* acl = place.slot >= 0 ? &cached[place.slot].acl : &target_acl;
    if (*acl == ACL_UNKNOWN) {
        // A descriptor's directory through its name in /proc, which leads to it even for an
        // O_PATH descriptor.
        char name[32] = ".";
        if (place.dir != AT_FDCWD) {
            char digits[12];
            int n = 0;
            for (unsigned value = static_cast<unsigned>(place.dir); n == 0 || value != 0; value /= 10)
                digits[n++] = static_cast<char>('0' + value % 10);
            strcpy(name, "/proc/self/fd/");
            size_t at = strlen(name);
            while (n > 0) name[at++] = digits[--n];
            name[at] = 0;
        }
        const bool none = getxattr(name, "system.posix_acl_default", nullptr, 0) < 0 &&
                          (errno == ENODATA || errno == EOPNOTSUPP);
        *acl = none ? ACL_NONE : ACL_SOME;
    }
    return *acl == ACL_NONE;
#else
    (void)place;
    return false;
#endif
}

// A new file made at place, nothing taken that exists (a link of the name is not followed).
int create_exclusive(const Place& place) {
    int fd = open_at(place, O_WRONLY | O_CREAT | O_EXCL, NEW_FILE_MODE);
    if (fd >= 0) note_created(place);
    return fd;
}

int create_output(const char* path) {
    Place place;
    known_mode_handle = -1;
    if (!place_of(path, place)) return SYS_FAILURE;
    // A new file first: what O_EXCL creates is a regular file, and nothing is replaced (a link
    // of the name is not followed). A name known to be free that is taken after all was put
    // there by someone else since: it is not replaced.
    const bool absent = known_absent(place);
    int fd = create_exclusive(place);
    if (fd >= 0) {
        const int handle = checked(fd);
        if (handle >= 0 && umask_decides(place)) known_mode_handle = handle;
        return handle;
    }
    if (errno != EEXIST || absent) return checked(fd);
    struct stat info;
    if (fstatat(place.dir, place.name, &info, place.trusted ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return checked(-1);
    // A link below the target is replaced itself, never its target.
    if (S_ISLNK(info.st_mode)) {
        if (unlinkat(place.dir, place.name, 0) != 0) return checked(-1);
        return checked(create_exclusive(place));
    }
    // DOS refuses to replace a read-only file; root would not be stopped by the permissions.
    if (S_ISREG(info.st_mode) && (info.st_mode & 0222) == 0) return SYS_FAILURE;
    return checked(open_at(place, O_WRONLY | O_CREAT | O_TRUNC, NEW_FILE_MODE));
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
    const int from_slot = place.slot;
    if (!place_of(to, place) || place.dir != from_dir || place.slot != from_slot) return SYS_FAILURE;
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
        if (count > CONSOLE_BUFFER_SIZE - console_used) flush_console(true);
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
    if (handle == known_mode_handle) known_mode_handle = -1;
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
    if (mkdirat(place.dir, place.name, 0777) != 0) {
        forget_places();
        return SYS_FAILURE;
    }
    if (place.trusted) {  // the target or a directory above it: everything below is resolved afresh
        forget_places();
        return 0;
    }
    note_created(place);
    // Nothing stood at the made path, so a directory held under that path or below it was
    // removed or moved away during the run (the made one replaces it): those are dropped. That
    // is enough: every other held directory was resolved along a path that does not pass
    // through the made one, and the mkdir says nothing new about it (one removed since makes
    // the next operation in it fail, which drops them all). Another spelling of the made path
    // counts as the made path (see may_name). The directory where it was made holds it now:
    // it stays.
    const char* made = host_path_buffer + trusted_length;
    for (int i = 0; i < CACHED_DIRECTORIES; ++i)
        if (i != place.slot && cached[i].held && may_name(cached[i].key, made, true)) drop_cached(cached[i]);
    // The new directory is held from now on (the entries that follow lie in it), known empty.
    int fd = openat(place.dir, place.name, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0) {
        CachedDirectory& directory = cached[take_slot()];
        directory.held = true;
        directory.fd = fd;
        directory.used = ++use_clock;
        strcpy(directory.key, made);
        directory.fresh = true;
        directory.non_ascii = false;
        directory.last[0] = 0;
        memset(directory.names, 0, sizeof directory.names);
    }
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
    const mode_t wanted = static_cast<mode_t>(permissions & 0777) & ~mask;
    // A file just made has these bits already when they are those it was made with.
    if (handle == known_mode_handle && wanted == (NEW_FILE_MODE & ~mask)) return;
    fchmod(handle, wanted);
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
