// The built-in command line: a comment that begins with "))" carries switches and a target
// directory, used when the user gives no arguments. At most 80 bytes, ended early by "}"
// (which stays part of the printed comment) or by the comment's end; blanks separate tokens.
#include <string.h>

#include "console/console.h"
#include "console/messages.h"
#include "driver/driver.h"

namespace vez {

char builtin_command_buffer[MAX_BUILTIN_COMMAND + 2];

const char* apply_builtin_command(const char* comment) {
    if (comment[0] != BUILTIN_COMMAND_MARK || comment[1] != BUILTIN_COMMAND_MARK) return comment;
    const char* stop = comment + 2;
    int n = 0;
    for (; n < MAX_BUILTIN_COMMAND && *stop != 0 && *stop != BUILTIN_COMMAND_END; ++stop, ++n)
        builtin_command_buffer[n] = *stop == ' ' ? 0 : *stop;
    builtin_command_buffer[n] = 0;

    // The tokens stay in the buffer: target_dir may refer to one of them for the whole run.
    bool good = true;
    for (int i = 0; i < n; ++i) {
        if (builtin_command_buffer[i] == 0) continue;
        good = parse_argument(builtin_command_buffer + i);
        i += static_cast<int>(strlen(builtin_command_buffer + i));
    }
    if (!good) fatal(MSG_BAD_PARAMETER);
    // Only a line feed right at the stop is passed over: when the line fills all 80 bytes.
    if (*stop == '\n') ++stop;
    return stop;
}

}  // namespace vez
