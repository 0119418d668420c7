// System services on MS-DOS (real mode, int 21h of DOS 3 and later; the own path by the rule
// of each version). Paths are DOS paths as they come; files are opened in binary mode;
// handles are DOS handles, never 0 for a file. Each operation is an int 21h call written
// inline, passing only the registers it needs, which keeps the build small.
#include <stdint.h>

#include "platform/dos/startup.h"
#include "platform/dos_path.h"
#include "platform/host.h"

namespace vez {

const bool SYS_CONSOLE_CRLF = true;
const char SYS_ALT_SEPARATOR = '\\';
const bool SYS_DEFAULT_OWN_NAME = true;
const bool SYS_RESERVED_NAMES = true;

}  // namespace vez

namespace vez::host {

namespace {

constexpr uint16_t ENVIRONMENT_SEGMENT = 0x2C;  // in the PSP
constexpr uint16_t MEMORY_TOP = 0x02;           // in the PSP: the first paragraph beyond the program
constexpr uint16_t LOADER_PARAGRAPHS = 56;      // DOS 2.11 leaves the program's name this far below the top
constexpr uint16_t LOADER_NAME = 9;
constexpr int PATH_SIZE = 130;  // DOS paths are at most 128 bytes with the zero

char environment_path[PATH_SIZE];
char loader_name[PATH_SIZE];

// int 21h, inlined into each operation (DS = ES = the data segment): AX, or -1 when DOS sets
// the carry flag. DOS keeps every register it returns nothing in, so each form names only
// the registers its calls pass and get back.
[[gnu::always_inline]] inline int32_t result(bool failed, uint16_t ax) { return failed ? SYS_FAILURE : ax; }

[[gnu::always_inline]] inline int32_t dos_ax(uint16_t ax) {
    bool failed;
    asm volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : : "memory");
    return result(failed, ax);
}

[[gnu::always_inline]] inline int32_t dos_dx(uint16_t ax, uint16_t dx) {
    bool failed;
    asm volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : "d"(dx) : "memory");
    return result(failed, ax);
}

// CX in and out.
[[gnu::always_inline]] inline int32_t dos_cx_dx(uint16_t ax, uint16_t& cx, uint16_t dx) {
    bool failed;
    asm volatile("int $0x21" : "+a"(ax), "+c"(cx), "=@ccc"(failed) : "d"(dx) : "memory");
    return result(failed, ax);
}

[[gnu::always_inline]] inline int32_t dos_bx(uint16_t ax, uint16_t bx) {
    bool failed;
    asm volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : "b"(bx) : "memory");
    return result(failed, ax);
}

// DX in and out.
[[gnu::always_inline]] inline int32_t dos_bx_cx_dx(uint16_t ax, uint16_t bx, uint16_t cx, uint16_t& dx) {
    bool failed;
    asm volatile("int $0x21" : "+a"(ax), "+d"(dx), "=@ccc"(failed) : "b"(bx), "c"(cx) : "memory");
    return result(failed, ax);
}

uint16_t near(const void* pointer) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(pointer)); }

// Entered from DOS during one of our int 21h calls (Ctrl-C or Ctrl-Break), on our stack. It
// only marks the request and returns with IRET, so the call goes on.
[[gnu::naked]] void break_catcher() {
    asm volatile(
        "push %%ds\n\t"
        "push %%ss\n\t"
        "pop %%ds\n\t"
        "pushal\n\t"
        "calll %P0\n\t"
        "popal\n\t"
        "pop %%ds\n\t"
        "iret"
        :
        : "i"(note_break));
}

// A zero-terminated text at segment:offset, cut to fit buffer.
void copy_far_text(uint16_t segment, uint16_t offset, char* buffer) {
    for (int n = 0; n < PATH_SIZE - 1; ++n, ++offset)
        if ((buffer[n] = static_cast<char>(dos::far_byte(segment, offset))) == 0) return;
}

}  // namespace

int open_read(const char* path) { return dos_dx(0x3D00, near(path)); }

int open_read_write(const char* path) { return dos_dx(0x3D02, near(path)); }

int create_file(const char* path, uint16_t attributes) { return dos_cx_dx(0x3C00, attributes, near(path)); }

int32_t read_file(int handle, void* buffer, uint16_t count) {
    uint16_t dx = near(buffer);
    return dos_bx_cx_dx(0x3F00, static_cast<uint16_t>(handle), count, dx);
}

int32_t write_file(int handle, const void* bytes, uint16_t count) {
    uint16_t dx = near(bytes);
    return dos_bx_cx_dx(0x4000, static_cast<uint16_t>(handle), count, dx);
}

// DOS takes a move from the current position as signed, where ours go forward only: such a
// move becomes one from the start, past any file when the sum leaves 32 bits.
int32_t seek_file(int handle, uint32_t offset, SeekOrigin origin) {
    uint16_t file = static_cast<uint16_t>(handle);
    if (origin == SEEK_FROM_CURRENT) {
        uint16_t high = 0;
        int32_t low = dos_bx_cx_dx(0x4201, file, 0, high);
        if (low < 0) return SYS_FAILURE;
        uint32_t target = offset + (static_cast<uint32_t>(high) << 16 | static_cast<uint16_t>(low));
        offset = target < offset ? 0xFFFFFFFFu : target;
    }
    uint16_t low = static_cast<uint16_t>(offset);
    return dos_bx_cx_dx(0x4200, file, static_cast<uint16_t>(offset >> 16), low) < 0 ? SYS_FAILURE : 0;
}

void close_file(int handle) { dos_bx(0x3E00, static_cast<uint16_t>(handle)); }

void delete_file(const char* path) { dos_dx(0x4100, near(path)); }

int32_t get_attributes(const char* path) {
    uint16_t attributes = 0;
    return dos_cx_dx(0x4300, attributes, near(path)) < 0 ? SYS_FAILURE : attributes;
}

void set_attributes(const char* path, uint16_t attributes) { dos_cx_dx(0x4301, attributes, near(path)); }

int make_directory(const char* path) { return dos_dx(0x3900, near(path)) < 0 ? SYS_FAILURE : 0; }

void set_file_time(int handle, uint16_t time, uint16_t date) {
    dos_bx_cx_dx(0x5701, static_cast<uint16_t>(handle), time, date);
}

// Console input status: DOS looks for Ctrl-C on this call.
void poll_keyboard() { dos_ax(0x0B00); }

void catch_break() {
    // The vector is DS:DX, and the catcher lives in the code segment.
    asm volatile("push %%ds\n\tpush %%cs\n\tpop %%ds\n\tint $0x21\n\tpop %%ds"
                 :
                 : "a"(0x2523), "d"(break_catcher)
                 : "memory");
}

void end_process(int status) {
    dos_ax(static_cast<uint16_t>(0x4C00 | (status & 0xFF)));
    __builtin_unreachable();
}

const char* program_path() {
    uint16_t version = 0x3000;
    asm volatile("int $0x21" : "+a"(version) : : "ebx", "ecx");  // AL major, AH minor; BX, CX the OEM
    uint16_t environment = dos::far_word(dos::psp_segment, ENVIRONMENT_SEGMENT);
    uint16_t offset = 0;
    // The variables, each ended by a zero; an empty one ends them. Then a word count.
    while (dos::far_byte(environment, offset) != 0)
        while (dos::far_byte(environment, offset++) != 0) {
        }
    copy_far_text(environment, static_cast<uint16_t>(offset + 3), environment_path);
    // Read whatever the version; only DOS 2.11 leaves a name there.
    copy_far_text(static_cast<uint16_t>(dos::far_word(dos::psp_segment, MEMORY_TOP) - LOADER_PARAGRAPHS), LOADER_NAME,
                  loader_name);
    return dos::own_path_for_version(static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8),
                                     environment_path, loader_name);
}

}  // namespace vez::host
