// System services on MS-DOS 3 and later (real mode, int 21h). Paths are DOS paths as they
// come; files are opened in binary mode; handles are DOS handles, never 0 for a file. Every
// operation goes through one int 21h helper, which keeps the build small.
#include <stdint.h>

#include "platform/dos/startup.h"
#include "platform/dos_path.h"
#include "platform/host.h"

namespace vez {

const bool SYS_CONSOLE_CRLF = true;
const char SYS_ALT_SEPARATOR = '\\';

}  // namespace vez

namespace vez::host {

namespace {

constexpr uint16_t ENVIRONMENT_SEGMENT = 0x2C;  // in the PSP
constexpr uint16_t MEMORY_TOP = 0x02;           // in the PSP: the first paragraph beyond the program
constexpr uint16_t LOADER_PARAGRAPHS = 56;      // DOS 2.11 leaves the program's name this far below the top
constexpr uint16_t LOADER_NAME = 9;
constexpr int PATH_SIZE = 130;  // DOS paths are at most 128 bytes with the zero

uint16_t returned_cx;
char environment_path[PATH_SIZE];
char loader_name[PATH_SIZE];

// int 21h with AX, DX, CX and BX (DS = ES = the data segment): AX as DOS returns it, or -1
// when DOS sets the carry flag. CX as returned is left in returned_cx.
[[gnu::noinline]] int32_t dos(uint16_t ax, uint16_t dx = 0, uint16_t cx = 0, uint16_t bx = 0) {
    bool failed;
    asm volatile("int $0x21" : "+a"(ax), "+d"(dx), "+c"(cx), "+b"(bx), "=@ccc"(failed) : : "memory");
    returned_cx = cx;
    return failed ? SYS_FAILURE : ax;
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

int open_read(const char* path) { return dos(0x3D00, near(path)); }

int open_read_write(const char* path) { return dos(0x3D02, near(path)); }

int create_file(const char* path, uint16_t attributes) { return dos(0x3C00, near(path), attributes); }

int32_t read_file(int handle, void* buffer, uint16_t count) {
    return dos(0x3F00, near(buffer), count, static_cast<uint16_t>(handle));
}

int32_t write_file(int handle, const void* bytes, uint16_t count) {
    return dos(0x4000, near(bytes), count, static_cast<uint16_t>(handle));
}

int32_t seek_file(int handle, uint32_t offset, SeekOrigin origin) {
    int32_t result = dos(static_cast<uint16_t>(0x4200 | origin), static_cast<uint16_t>(offset),
                         static_cast<uint16_t>(offset >> 16), static_cast<uint16_t>(handle));
    return result < 0 ? SYS_FAILURE : 0;
}

void close_file(int handle) { dos(0x3E00, 0, 0, static_cast<uint16_t>(handle)); }

void delete_file(const char* path) { dos(0x4100, near(path)); }

int32_t get_attributes(const char* path) { return dos(0x4300, near(path)) < 0 ? SYS_FAILURE : returned_cx; }

void set_attributes(const char* path, uint16_t attributes) { dos(0x4301, near(path), attributes); }

int make_directory(const char* path) { return dos(0x3900, near(path)) < 0 ? SYS_FAILURE : 0; }

void set_file_time(int handle, uint16_t time, uint16_t date) {
    dos(0x5701, date, time, static_cast<uint16_t>(handle));
}

// Console input status: DOS looks for Ctrl-C on this call.
void poll_keyboard() { dos(0x0B00); }

void catch_break() {
    // The vector is DS:DX, and the catcher lives in the code segment.
    asm volatile("push %%ds\n\tpush %%cs\n\tpop %%ds\n\tint $0x21\n\tpop %%ds"
                 :
                 : "a"(0x2523), "d"(break_catcher)
                 : "memory");
}

void end_process(int status) {
    dos(static_cast<uint16_t>(0x4C00 | (status & 0xFF)));
    __builtin_unreachable();
}

const char* program_path() {
    uint16_t version = static_cast<uint16_t>(dos(0x3000));
    uint16_t environment = dos::far_word(dos::psp_segment, ENVIRONMENT_SEGMENT);
    uint16_t offset = 0;
    // The variables, each ended by a zero; an empty one ends them. Then a word count.
    while (dos::far_byte(environment, offset) != 0)
        while (dos::far_byte(environment, offset++) != 0) {
        }
    copy_far_text(environment, static_cast<uint16_t>(offset + 3), environment_path);
    copy_far_text(static_cast<uint16_t>(dos::far_word(dos::psp_segment, MEMORY_TOP) - LOADER_PARAGRAPHS),
                  LOADER_NAME, loader_name);
    return dos::own_path_for_version(static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8),
                                     environment_path, loader_name);
}

}  // namespace vez::host
