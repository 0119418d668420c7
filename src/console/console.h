// All console output: unbuffered, one byte per system write, with the break poll first.
#pragma once

#include <stdint.h>

namespace vez {

constexpr int DECIMAL_BUFFER_SIZE = 11;  // 4294967295 and the terminator

void print(const char* text);
void print_newline();
[[noreturn]] void fatal(const char* message);
// Decimal digits of value, most significant first, then a zero byte; 0 to 65535 fit 6 bytes.
void format_decimal(uint32_t value, char* buffer);

}  // namespace vez
