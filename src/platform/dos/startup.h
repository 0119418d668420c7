// What the DOS startup code leaves for the platform file: the program's PSP segment, and
// reads of memory outside the data segment through FS (which compiled code never uses).
#pragma once

#include <stdint.h>

namespace vez::dos {

extern uint16_t psp_segment;

inline uint8_t far_byte(uint16_t segment, uint16_t offset) {
    uint8_t value;
    asm volatile("mov %1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(value) : "r"(segment), "b"(offset) : "memory");
    return value;
}

inline uint16_t far_word(uint16_t segment, uint16_t offset) {
    return static_cast<uint16_t>(far_byte(segment, offset) | far_byte(segment, static_cast<uint16_t>(offset + 1)) << 8);
}

}  // namespace vez::dos
