// The running program's own path on MS-DOS, by the rule of the DOS version. Pure, so that it
// is built into the DOS stub and tested natively.
#pragma once

#include <stdint.h>

namespace vez::dos {

// DOS 3 and later: the path behind the environment variables. Exactly DOS 2.11: the name
// the loader left, but only when it ends in "EXE" (upper case). Any other version: none.
// Returns the chosen text or nullptr.
const char* own_path_for_version(uint8_t major, uint8_t minor, const char* environment_path, const char* loader_name);

}  // namespace vez::dos
