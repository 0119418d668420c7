// The DOS stub's entry. DOS starts it with CS:IP and SS:SP from the MZ header (mzexe: SS is
// the data segment, SP its top) and DS = ES = the PSP. _start makes ES = SS, clears the high
// half of ESP and the direction flag, zeroes .bss, copies the command tail out of the PSP,
// makes DS = SS and hands the PSP to start_program, which splits the tail into arguments for
// main. main ends the run through sys_exit (int 21h, 4Ch).
#include "platform/dos/startup.h"

#include <stdint.h>

#include "platform/host.h"

int main(int argc, char** argv);

namespace vez::dos {

uint16_t psp_segment;

namespace {

constexpr uint16_t COMMAND_TAIL = 0x80;           // in the PSP: a length byte, the text, a CR
constexpr int TAIL_SIZE = 128;                    // to the PSP's end
constexpr int MAX_ARGUMENTS = TAIL_SIZE / 2 + 1;  // the program's name, then one per two bytes at most

// The PSP's command tail as _start copies it, and a zero byte behind it.
char command_tail[TAIL_SIZE + 1];
char* arguments[MAX_ARGUMENTS + 1];

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Splits the command tail at blanks into arguments for main.
[[noreturn]] void start_program(uint16_t psp) {
    psp_segment = psp;
    char* text = command_tail + 1;
    uint8_t length = static_cast<uint8_t>(command_tail[0]);
    if (length >= TAIL_SIZE) length = TAIL_SIZE - 1;
    int count = 1;
    arguments[0] = command_tail + TAIL_SIZE;  // no name: a zero byte
    for (uint8_t i = 0; i < length && text[i] != '\r'; ++i) {
        if (is_blank(text[i]))
            text[i] = 0;
        else if (i == 0 || text[i - 1] == 0)
            arguments[count++] = text + i;
    }
    text[length] = 0;
    host::end_process(main(count, arguments));
}

}  // namespace

// The first bytes of the code segment (the linker script puts .text.start first), so that no
// function of the program has the address 0. .bss is zeroed and the command tail copied while
// DS still addresses the PSP.
extern "C" [[gnu::naked, gnu::section(".text.start")]] void _start() {
    asm volatile(
        "mov %%ss, %%ax\n\t"
        "mov %%ax, %%es\n\t"
        "movzwl %%sp, %%esp\n\t"
        "cld\n\t"
        "mov $__bss_start, %%di\n\t"
        "mov $__bss_end, %%cx\n\t"
        "sub %%di, %%cx\n\t"
        "xor %%al, %%al\n\t"
        "rep stosb\n\t"
        "mov %0, %%di\n\t"
        "mov %1, %%si\n\t"
        "mov %2, %%cx\n\t"
        "rep movsb\n\t"
        "mov %%ds, %%bx\n\t"  // the PSP
        "mov %%es, %%ax\n\t"
        "mov %%ax, %%ds\n\t"
        "movzwl %%bx, %%eax\n\t"
        "calll %P3"
        :
        : "i"(command_tail), "i"(COMMAND_TAIL), "i"(TAIL_SIZE), "i"(start_program));
}

}  // namespace vez::dos
