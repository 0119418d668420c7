// Image end of an MS-DOS MZ executable: (page_count - 1) * 512 + last_page_bytes, from the
// two words at offsets 2 and 4. A last_page_bytes of 0 is not special: the search then
// starts 512 bytes early. The archive must start below ARCHIVE_SEARCH_LIMIT.
#include "archive/reader.h"
#include "platform/platform.h"

namespace vez {

uint32_t image_length() {
    sys_seek(archive_file, 2, SEEK_FROM_START);
    uint32_t last_page_bytes = read_word();
    uint32_t page_count = read_word();
    // page_count 0 wraps around: below 512 last-page bytes the length lies far above the
    // limit and no archive can be found; from 512 on it is last_page_bytes - 512.
    return (page_count - 1) * 512u + last_page_bytes;
}

uint32_t archive_search_limit(uint32_t) { return ARCHIVE_SEARCH_LIMIT; }

}  // namespace vez
