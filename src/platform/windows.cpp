// System services on Windows (Win32, kernel32 only).
//
// Paths go to the ...A calls as they come: Windows takes "\" and "/" alike between
// directories. Files are opened in binary mode, shared for reading. The attribute bits are
// Windows's own, which are the DOS ones. The core's handles are small numbers: 1 is standard
// output, file handles index a table of the system's handles from FIRST_FILE_HANDLE on.
//
// Only regular disk files are opened or created: a name that reaches a device (CON, NUL,
// COM1, ...) or a pipe is refused here as well, whatever the core let through.
//
// As on POSIX, console text is gathered and written in one piece before any other operation
// and at the end of the process, and the program's own file is read through a buffer that
// seeks keep correct. Ctrl-C and Ctrl-Break reach a console control handler, which runs on a
// thread of its own and only marks the request; closing the console window, logging off and
// shutting down are breaks too, whose handler waits for the run to end itself (the system
// would otherwise end the process as soon as the handler returns, the partial file left).
//
// Below the target directory nothing that is a reparse point (a symbolic link, a junction) is
// passed through or followed: see plain_way.
#include <string.h>
#include <windows.h>

#include "platform/host.h"
#include "platform/read_buffer.h"

namespace vez {

const bool SYS_CONSOLE_CRLF = true;
// Windows separates directories with "/" too, so the stub does as well: a target directory
// may end in "/", and a stored name with "/" gets its directories made.
const char SYS_ALT_SEPARATOR = '/';
const bool SYS_DEFAULT_OWN_NAME = false;
const bool SYS_RESERVED_NAMES = true;

}  // namespace vez

namespace vez::host {

namespace {

constexpr int FIRST_FILE_HANDLE = 3;  // never 0 (the callers' "no handle") or a standard stream
constexpr int HANDLE_COUNT = 16;
constexpr DWORD PATH_BUFFER_SIZE = 1024;
constexpr uint16_t CONSOLE_BUFFER_SIZE = 4096;
constexpr DWORD DOS_ATTRIBUTE_BITS = 0x37;  // read-only, hidden, system, directory, archive

constexpr DWORD BREAK_GRACE_MS = 30000;  // longer than the system waits before it ends the process

HANDLE file_handles[HANDLE_COUNT];
char program_path_buffer[PATH_BUFFER_SIZE];

char console_buffer[CONSOLE_BUFFER_SIZE];
uint16_t console_used;

ReadBuffer read_buffer;

HANDLE system_handle(int handle) {
    if (handle == STANDARD_OUTPUT) return GetStdHandle(STD_OUTPUT_HANDLE);
    if (handle < FIRST_FILE_HANDLE || handle >= HANDLE_COUNT) return INVALID_HANDLE_VALUE;
    HANDLE h = file_handles[handle];
    return h != nullptr ? h : INVALID_HANDLE_VALUE;
}

// All of count bytes, or -1 when a write fails before any was written.
int32_t write_all(HANDLE h, const void* bytes, uint32_t count) {
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    uint32_t total = 0;
    while (total < count) {
        DWORD written = 0;
        if (!WriteFile(h, data + total, count - total, &written, nullptr) || written == 0)
            return total > 0 ? static_cast<int32_t>(total) : SYS_FAILURE;
        total += written;
    }
    return static_cast<int32_t>(total);
}

// Console output that fails changes nothing for the run, as unbuffered output would not.
void flush_console() {
    if (console_used == 0) return;
    write_all(GetStdHandle(STD_OUTPUT_HANDLE), console_buffer, console_used);
    console_used = 0;
}

// Up to count bytes by as many reads as it takes; fewer only at the end of the file.
int32_t read_fully(HANDLE h, uint8_t* bytes, uint32_t count) {
    uint32_t total = 0;
    while (total < count) {
        DWORD n = 0;
        if (!ReadFile(h, bytes + total, count - total, &n, nullptr)) return SYS_FAILURE;
        if (n == 0) break;
        total += n;
    }
    return static_cast<int32_t>(total);
}

// A table slot for h (a regular disk file), or -1 after closing it.
int keep_handle(HANDLE h) {
    if (h == INVALID_HANDLE_VALUE) return SYS_FAILURE;
    if (GetFileType(h) == FILE_TYPE_DISK) {
        for (int i = FIRST_FILE_HANDLE; i < HANDLE_COUNT; ++i) {
            if (file_handles[i] == nullptr) {
                file_handles[i] = h;
                return i;
            }
        }
    }
    CloseHandle(h);
    return SYS_FAILURE;
}

// Output paths begin with the target directory, whose first trusted_length bytes are trusted
// as given. Below it every directory on the way must be a plain one, and the last component is
// opened as itself (FILE_FLAG_OPEN_REPARSE_POINT) and counts as a file when it is a reparse
// point, so that no entry leaves the target through a link planted there. The directory last
// found plain is remembered (consecutive entries mostly share one) until a directory is made
// or an operation fails.
size_t trusted_length = static_cast<size_t>(-1);  // until a target is set, every path is taken as given
char plain_parent[PATH_BUFFER_SIZE];
size_t plain_parent_length;

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_reparse_point(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

void forget_plain_parent() { plain_parent_length = 0; }

bool below_target(const char* path) { return strlen(path) > trusted_length; }

// Whether no directory on the way from the target to path's last component is a reparse point.
bool plain_way(const char* path) {
    size_t length = strlen(path);
    if (length <= trusted_length) return true;
    size_t parent = length;
    while (parent > trusted_length && !is_separator(path[parent - 1])) --parent;
    if (parent <= trusted_length) return true;
    if (parent == plain_parent_length && memcmp(path, plain_parent, parent) == 0) return true;
    if (parent >= sizeof plain_parent) return false;
    char prefix[PATH_BUFFER_SIZE];
    memcpy(prefix, path, parent);
    prefix[parent] = 0;
    for (size_t i = trusted_length; i < parent; ++i) {
        if (!is_separator(prefix[i]) || i == 0 || is_separator(prefix[i - 1])) continue;
        prefix[i] = 0;
        DWORD attributes = GetFileAttributesA(prefix);
        prefix[i] = path[i];
        if (is_reparse_point(attributes)) {
            forget_plain_parent();
            return false;
        }
    }
    memcpy(plain_parent, path, parent);
    plain_parent_length = parent;
    return true;
}

// The last component as itself below the target, a link not followed.
DWORD open_flags(const char* path) {
    return FILE_ATTRIBUTE_NORMAL | (below_target(path) ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
}

// An output path (see plain_way).
int open_file(const char* path, DWORD access, DWORD disposition) {
    if (!plain_way(path)) return SYS_FAILURE;
    HANDLE h = CreateFileA(path, access, FILE_SHARE_READ, nullptr, disposition, open_flags(path), nullptr);
    BY_HANDLE_FILE_INFORMATION information;
    if (h != INVALID_HANDLE_VALUE && below_target(path) &&
        (!GetFileInformationByHandle(h, &information) || is_reparse_point(information.dwFileAttributes))) {
        CloseHandle(h);
        return SYS_FAILURE;
    }
    int handle = keep_handle(h);
    if (handle < 0) forget_plain_parent();
    return handle;
}

BOOL WINAPI on_console_event(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        note_break();
        return TRUE;
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        note_break();
        Sleep(BREAK_GRACE_MS);  // the run ends the process at its next poll
        return TRUE;
    }
    return FALSE;
}

}  // namespace

// The program's own file is the one file read in small pieces: it gets the read buffer.
int open_read(const char* path) {
    flush_console();
    int handle = keep_handle(
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (handle >= 0) {
        start_buffered(read_buffer, handle);
    }
    return handle;
}

int open_read_write(const char* path) {
    flush_console();
    return open_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
}

// Opened, then cut to 0, rather than replaced: replacing a hidden or system file fails on
// Windows, where DOS cuts it like any other. A read-only file cannot be opened for writing.
// A new file first, so that nothing is followed: a reparse point of the name below the
// target (a dangling link included, which has no attributes under some hosts) is replaced
// itself, never what it points at.
int create_file(const char* path, uint16_t) {
    flush_console();
    int handle = open_file(path, GENERIC_WRITE, CREATE_NEW);
    if (handle >= 0) return handle;
    DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return SYS_FAILURE;
    DWORD attributes = GetFileAttributesA(path);
    if (below_target(path) && (attributes == INVALID_FILE_ATTRIBUTES || is_reparse_point(attributes))) {
        bool removed = (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                           ? RemoveDirectoryA(path)
                           : DeleteFileA(path);
        return removed ? open_file(path, GENERIC_WRITE, CREATE_NEW) : SYS_FAILURE;
    }
    handle = open_file(path, GENERIC_WRITE, OPEN_ALWAYS);
    if (handle < 0) return SYS_FAILURE;
    if (!SetEndOfFile(file_handles[handle])) {
        close_file(handle);
        return SYS_FAILURE;
    }
    return handle;
}

int create_new_file(const char* path) {
    flush_console();
    return open_file(path, GENERIC_WRITE, CREATE_NEW);
}

void set_target(const char* target_dir) {
    forget_plain_parent();
    trusted_length = target_dir == nullptr ? static_cast<size_t>(-1) : strlen(target_dir);
}

// The new name is taken whatever it is, a link included (never its target).
int rename_file(const char* from, const char* to) {
    flush_console();
    if (plain_way(from) && plain_way(to) && MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) return 0;
    forget_plain_parent();
    return SYS_FAILURE;
}

int32_t read_file(int handle, void* buffer, uint16_t count) {
    flush_console();
    HANDLE h = system_handle(handle);
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    if (handle != read_buffer.handle) return read_fully(h, bytes, count);
    return read_buffered(read_buffer, bytes, count,
                         [h](uint8_t* chunk, uint32_t size) { return read_fully(h, chunk, size); });
}

int flush_file() { return 0; }

int32_t write_file(int handle, const void* bytes, uint16_t count) {
    if (handle == STANDARD_OUTPUT) {
        if (count > CONSOLE_BUFFER_SIZE - console_used) flush_console();
        if (count > CONSOLE_BUFFER_SIZE) return write_all(system_handle(handle), bytes, count);
        memcpy(console_buffer + console_used, bytes, count);
        console_used = static_cast<uint16_t>(console_used + count);
        return count;
    }
    flush_console();
    return write_all(system_handle(handle), bytes, count);
}

int32_t seek_file(int handle, uint32_t offset, SeekOrigin origin) {
    flush_console();
    HANDLE h = system_handle(handle);
    LARGE_INTEGER distance;
    if (handle != read_buffer.handle) {
        distance.QuadPart = offset;
        return SetFilePointerEx(h, distance, nullptr, origin == SEEK_FROM_START ? FILE_BEGIN : FILE_CURRENT)
                   ? 0
                   : SYS_FAILURE;
    }
    return seek_buffered(read_buffer, offset, origin, [h, &distance](int64_t target) {
        distance.QuadPart = target;
        return SetFilePointerEx(h, distance, nullptr, FILE_BEGIN) != 0;
    });
}

void close_file(int handle) {
    flush_console();
    if (handle == read_buffer.handle) read_buffer.handle = 0;
    HANDLE h = system_handle(handle);
    if (h == INVALID_HANDLE_VALUE || handle == STANDARD_OUTPUT) return;
    CloseHandle(h);
    file_handles[handle] = nullptr;
}

void delete_file(const char* path) {
    flush_console();
    if (!plain_way(path)) return;
    DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) DeleteFileA(path);
}

// A reparse point below the target counts as a file (it is never followed), one that may be
// replaced.
int32_t get_attributes(const char* path) {
    flush_console();
    if (!plain_way(path)) return SYS_FAILURE;
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return SYS_FAILURE;
    if (below_target(path) && is_reparse_point(attributes)) return 0;
    return static_cast<int32_t>(attributes & DOS_ATTRIBUTE_BITS);
}

// A read-only bit on a directory is ignored, as DOS does.
void set_attributes(const char* path, uint16_t attributes) {
    flush_console();
    if (!plain_way(path)) return;
    DWORD present = GetFileAttributesA(path);
    if (present == INVALID_FILE_ATTRIBUTES || (below_target(path) && is_reparse_point(present))) return;
    DWORD wanted = attributes & (DOS_ATTRIBUTE_BITS & ~FILE_ATTRIBUTE_DIRECTORY);
    if ((present & FILE_ATTRIBUTE_DIRECTORY) != 0) wanted &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (wanted == (present & DOS_ATTRIBUTE_BITS & ~FILE_ATTRIBUTE_DIRECTORY)) return;
    SetFileAttributesA(path, wanted != 0 ? wanted : FILE_ATTRIBUTE_NORMAL);
}

int make_directory(const char* path) {
    flush_console();
    bool made = plain_way(path) && CreateDirectoryA(path, nullptr);
    // Directories found plain before may have been replaced since: look afresh from now on.
    forget_plain_parent();
    return made ? 0 : SYS_FAILURE;
}

// The local time as it was on that date (daylight saving time included), as mktime has it.
void set_file_time(int handle, uint16_t time, uint16_t date) {
    flush_console();
    SYSTEMTIME local{};
    local.wYear = static_cast<WORD>((date >> 9) + 1980);
    local.wMonth = static_cast<WORD>((date >> 5) & 0x0F);
    local.wDay = static_cast<WORD>(date & 0x1F);
    local.wHour = static_cast<WORD>(time >> 11);
    local.wMinute = static_cast<WORD>((time >> 5) & 0x3F);
    local.wSecond = static_cast<WORD>((time & 0x1F) * 2);
    SYSTEMTIME universal;
    FILETIME written;
    if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &universal) || !SystemTimeToFileTime(&universal, &written))
        return;
    SetFileTime(system_handle(handle), nullptr, nullptr, &written);
}

void poll_keyboard() {}

void catch_break() { SetConsoleCtrlHandler(on_console_event, TRUE); }

void end_process(int status) {
    flush_console();
    ExitProcess(static_cast<UINT>(status));
}

const char* program_path() {
    DWORD n = GetModuleFileNameA(nullptr, program_path_buffer, PATH_BUFFER_SIZE);
    return n > 0 && n < PATH_BUFFER_SIZE ? program_path_buffer : nullptr;
}

}  // namespace vez::host
