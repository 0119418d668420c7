// Output paths: the directories along an entry's path, made from the outermost inward.
#include <string.h>

#include "archive/format.h"
#include "extract/extract.h"
#include "platform/platform.h"

namespace vez {

namespace {

bool is_separator(char c) { return c == '\\' || c == SYS_ALT_SEPARATOR; }

// The end of the next prefix to make: the next separator, or the path's end when the whole
// path is one more prefix; nullptr when none is left.
const char* next_separator(const char* position, bool whole_path_is_directory) {
    if (*position == 0) return nullptr;
    for (; *position != 0; ++position)
        if (is_separator(*position)) return position;
    return whole_path_is_directory ? position : nullptr;
}

// Native builds remember the deepest directory that the last walk found or made (its length
// within known_directory), so that entries in the same directory, or in a directory above it,
// do not examine every prefix again. Files in it are usually many, and names come sorted, so
// that a directory's files come between those of its subdirectories.
[[maybe_unused]] char known_directory[FAST_PATHS ? ENTRY_PATH_SIZE : 1];
size_t known_length;

void remember_directory(const char* path, size_t length) {
    if constexpr (FAST_PATHS) {
        memcpy(known_directory, path, length);
        known_length = length;
    }
}

// Where the walk may start: just past the deepest directory that path lies in among the
// remembered one and the directories above it (each of them was there as well).
const char* below_known_directory(const char* path, const char* position) {
    if constexpr (FAST_PATHS) {
        size_t known = 0;
        size_t i = 0;
        for (; i < known_length && path[i] == known_directory[i]; ++i)
            if (is_separator(path[i])) known = i;
        if (i == known_length && is_separator(path[i])) known = i;
        if (known != 0 && path + known >= position) return path + known + 1;
    }
    return position;
}

}  // namespace

void forget_directories() { known_length = 0; }

uint8_t make_directories(const char* path, bool whole_path_is_directory) {
    char prefix[ENTRY_PATH_SIZE];
    const char* position = path;
    if (position[0] != 0 && position[1] == ':') position += 2;
    if (position[0] == '.' && is_separator(position[1]))
        position += 1;
    else if (position[0] == '.' && position[1] == '.' && is_separator(position[2]))
        position += 2;
    if (is_separator(*position)) ++position;
    const char* start = below_known_directory(path, position);
    uint8_t walk = start != position ? WALK_SHORTENED : 0;
    position = start;

    for (const char* end = next_separator(position, whole_path_is_directory); end != nullptr;
         end = next_separator(position, whole_path_is_directory)) {
        size_t length = static_cast<size_t>(end - path);
        memcpy(prefix, path, length);
        prefix[length] = 0;
        int32_t attributes = sys_get_attributes(prefix);
        if (attributes < 0) {
            if (sys_make_directory(prefix) != 0) return walk;
            walk |= WALK_MADE;
        } else if ((attributes & ATTRIBUTE_DIRECTORY) == 0) {
            return walk;  // a file stands in the way
        }
        remember_directory(path, length);
        if (*end == 0) return walk;
        position = end + 1;
    }
    return walk;
}

bool is_reserved_component(const char* component, size_t length) {
    if (length == 0 || (length == 1 && component[0] == '.')) return false;
    if (component[length - 1] == '.' || component[length - 1] == ' ') return true;
    size_t stem = 0;
    while (stem < length && component[stem] != '.') ++stem;
    while (stem > 0 && component[stem - 1] == ' ') --stem;
    // Three letters each; the last two devices take a digit from 1 to 9 after them.
    static const char DEVICES[] = "conprnauxnulcomlpt";
    for (size_t device = 0; device < sizeof DEVICES - 1; device += 3) {
        bool numbered = device >= 12;
        if (stem != (numbered ? 4u : 3u) || (numbered && (component[3] < '1' || component[3] > '9'))) continue;
        // Setting bit 5 makes a letter lower-case and no other byte a letter.
        if ((component[0] | 0x20) == DEVICES[device] && (component[1] | 0x20) == DEVICES[device + 1] &&
            (component[2] | 0x20) == DEVICES[device + 2])
            return true;
    }
    return false;
}

bool is_unsafe_name(const char* name) {
    if (is_separator(name[0]) || name[0] == '/') return true;
    const char* component = name;
    for (const char* p = name;; ++p) {
        if (*p == ':') return true;
        if (*p == 0 || *p == '\\' || *p == '/') {
            if (p - component == 2 && component[0] == '.' && component[1] == '.') return true;
            if (SYS_RESERVED_NAMES && is_reserved_component(component, static_cast<size_t>(p - component))) return true;
            if (*p == 0) return false;
            component = p + 1;
        }
    }
}

}  // namespace vez
