/*
 * Chooses the program's own path by DOS version, returning one of the two given texts unchanged,
 * or nullptr.
 */
#include "platform/dos_path.h"

namespace vez::dos {

const char* own_path_for_version(uint8_t major, uint8_t minor, const char* environment_path, const char* loader_name) {
    if (major >= 3) return environment_path;
    if (major != 2 || minor != 11) return nullptr;
    const char* end = loader_name;
    while (*end != 0) ++end;
    // The length check keeps end[-3] inside the text: "PROG.EXE" passes, while "prog.exe" and "EX"
    // give nullptr.
    if (end - loader_name < 3 || end[-3] != 'E' || end[-2] != 'X' || end[-1] != 'E') return nullptr;
    return loader_name;
}

}  // namespace vez::dos
