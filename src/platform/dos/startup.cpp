// The DOS stub's entry. DOS starts it with CS:IP and SS:SP from the MZ header (mzexe: SS is
// the data segment, SP its top) and DS = ES = the PSP. _start makes DS = ES = SS, clears the
// high half of ESP and the direction flag, zeroes .bss, and hands the PSP to start_program,
// which splits the command tail (PSP offset 0x80: a length byte, the text, a CR) into
// arguments for main. main ends the run through sys_exit (int 21h, 4Ch).
#include <stdint.h>

#include "platform/dos/startup.h"
#include "platform/host.h"

int main(int argc, char** argv);

// Set in the linker script.
extern "C" char __bss_start[], __bss_end[];

namespace vez::dos {

uint16_t psp_segment;

namespace {

constexpr uint16_t COMMAND_TAIL = 0x80;
constexpr int TAIL_SIZE = 128;
constexpr int MAX_ARGUMENTS = TAIL_SIZE / 2 + 1;  // the program's name, then one per two bytes at most

char tail[TAIL_SIZE];
char* arguments[MAX_ARGUMENTS + 1];

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

[[noreturn]] void start_program(uint16_t psp) {
    psp_segment = psp;
    uint8_t length = far_byte(psp, COMMAND_TAIL);
    if (length >= TAIL_SIZE) length = TAIL_SIZE - 1;
    for (uint8_t i = 0; i < length; ++i) {
        char c = static_cast<char>(far_byte(psp, static_cast<uint16_t>(COMMAND_TAIL + 1 + i)));
        if (c == '\r') break;
        tail[i] = is_blank(c) ? 0 : c;
    }
    static char no_name[] = "";
    arguments[0] = no_name;
    int count = 1;
    for (int i = 0; i < length; ++i)
        if (tail[i] != 0 && (i == 0 || tail[i - 1] == 0)) arguments[count++] = tail + i;
    host::end_process(main(count, arguments));
}

// The first bytes of the code segment (the linker script puts .text.start first), so that no
// function of the program has the address 0.
extern "C" [[gnu::naked, gnu::section(".text.start")]] void _start() {
    asm volatile(
        "mov %%ds, %%bx\n\t"  // the PSP
        "mov %%ss, %%ax\n\t"
        "mov %%ax, %%ds\n\t"
        "mov %%ax, %%es\n\t"
        "movzwl %%sp, %%esp\n\t"
        "cld\n\t"
        "mov $__bss_start, %%di\n\t"
        "mov $__bss_end, %%cx\n\t"
        "sub %%di, %%cx\n\t"
        "xor %%al, %%al\n\t"
        "rep stosb\n\t"
        "movzwl %%bx, %%eax\n\t"
        "calll %P0"
        :
        : "i"(start_program));
}

}  // namespace vez::dos
