// Image end of a PE executable (an MZ header whose word at 0x3C points to "PE\0\0"): the end
// of the furthest section's raw data, at least SizeOfHeaders, and past the COFF symbol table
// and its string table when the file has one. A certificate table (a signature added after
// the archive) lies behind the archive and is never read. The archive must start within
// ARCHIVE_SEARCH_LIMIT bytes of the image end, as behind an ELF image.
#include "archive/image_read.h"
#include "archive/reader.h"
#include "console/console.h"
#include "console/messages.h"
#include "platform/platform.h"

namespace vez {

namespace {

using namespace image_read;

constexpr uint32_t PE_OFFSET_FIELD = 0x3C;
constexpr uint32_t PE_SIGNATURE = 0x00004550;  // "PE\0\0"
constexpr uint32_t SIZE_OF_HEADERS = 60;       // in the optional header, PE32 and PE32+ alike
constexpr uint32_t SECTION_ENTRY_SIZE = 40;
constexpr uint32_t SYMBOL_SIZE = 18;

uint32_t image_end;

}  // namespace

uint32_t image_length() {
    seek_to(0);
    if (read_word() != 0x5A4D) fatal(MSG_BAD_ARCHIVE_HEADER);  // "MZ"
    uint32_t signature = read_dword_at(PE_OFFSET_FIELD);
    if (signature > 0xFFFFFFFFu - 24 || read_dword_at(signature) != PE_SIGNATURE) fatal(MSG_BAD_ARCHIVE_HEADER);
    uint32_t coff = signature + 4;
    seek_to(coff + 2);
    uint16_t section_count = read_word();
    read_dword();  // the time stamp
    uint32_t symbol_table = read_dword();
    uint32_t symbol_count = read_dword();
    uint16_t optional_size = read_word();
    if (optional_size < SIZE_OF_HEADERS + 4) fatal(MSG_BAD_ARCHIVE_HEADER);
    uint32_t optional = coff + 20;

    image_end = 0;
    extend(image_end, read_dword_at(optional + SIZE_OF_HEADERS), 0);
    uint32_t sections = optional + optional_size;
    for (uint16_t i = 0; i < section_count; ++i) {
        seek_to(sections + i * SECTION_ENTRY_SIZE + 16);
        uint32_t raw_size = read_dword();
        extend(image_end, read_dword(), raw_size);
    }
    if (symbol_table != 0) {
        // The string table follows the symbols; its size counts its own four-byte size field.
        if (symbol_count > 0xFFFFFFFFu / SYMBOL_SIZE) fatal(MSG_BAD_ARCHIVE_HEADER);
        uint32_t strings = symbol_table + symbol_count * SYMBOL_SIZE;
        if (strings < symbol_table) fatal(MSG_BAD_ARCHIVE_HEADER);
        uint32_t strings_size = read_dword_at(strings);
        extend(image_end, strings, strings_size < 4 ? 4 : strings_size);
    }
    return image_end;
}

uint32_t archive_search_limit(uint32_t image_end_offset) { return image_end_offset + ARCHIVE_SEARCH_LIMIT; }

}  // namespace vez
