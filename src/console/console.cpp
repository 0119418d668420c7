#include "console/console.h"

#include "console/messages.h"
#include "platform/platform.h"

namespace vez {

namespace {
constexpr char DIGITS[] = "0123456789";
constexpr char CARRIAGE_RETURN = '\r';
constexpr char LINE_FEED = '\n';
}  // namespace

void print(const char* text) {
    // A pending break is acted on here at the latest; on_break then ends the run.
    sys_poll_console();
    for (; *text != 0; ++text) {
        if (*text == LINE_FEED && SYS_CONSOLE_CRLF) sys_write(STANDARD_OUTPUT, &CARRIAGE_RETURN, 1);
        sys_write(STANDARD_OUTPUT, text, 1);
    }
}

void print_newline() { print("\n"); }

void fatal(const char* message) {
    // A gathered write that fails now failed first: the run ends as it would have ended there.
    if constexpr (FAST_PATHS) {
        if (sys_flush() != 0) message = MSG_CANT_WRITE;
    }
    print_newline();
    print(message);
    print_newline();
    sys_exit(EXIT_STATUS_ERROR);
}

void format_decimal(uint32_t value, char* buffer) {
    char reversed[DECIMAL_BUFFER_SIZE];
    int n = 0;
    do {
        reversed[n++] = DIGITS[value % 10];
        value /= 10;
    } while (value != 0);
    int i = 0;
    while (n > 0) buffer[i++] = reversed[--n];
    buffer[i] = 0;
}

}  // namespace vez
