// Image end of an ELF executable (32 or 64 bits, little-endian): the furthest byte that any
// of its program headers, section headers or the two header tables occupy. The packer
// appends the archive right there, so it is found at the first probe. The archive must
// start within ARCHIVE_SEARCH_LIMIT bytes of the image end: the same number of probes as an
// MZ stub may make at most.
#include "archive/image_read.h"
#include "archive/reader.h"
#include "console/console.h"
#include "console/messages.h"
#include "platform/platform.h"

namespace vez {

namespace {

using namespace image_read;

constexpr uint32_t SECTION_TYPE_NOBITS = 8;  // occupies no file space (.bss)
constexpr uint8_t ELF_CLASS_64 = 2;

uint32_t image_end;
bool elf64;

// An address-sized field (4 or 8 bytes) at offset; files beyond 4 GiB are no stubs.
uint32_t read_address(uint32_t offset) {
    seek_to(offset);
    uint32_t low = read_dword();
    if (elf64 && read_dword() != 0) fatal(MSG_BAD_ARCHIVE_HEADER);
    return low;
}

}  // namespace

uint32_t image_length() {
    seek_to(0);
    if (read_dword() != 0x464C457Fu) fatal(MSG_BAD_ARCHIVE_HEADER);  // "\x7F" "ELF"
    elf64 = (read_word() & 0xFF) == ELF_CLASS_64;
    uint32_t program_table = read_address(elf64 ? 0x20 : 0x1C);
    uint32_t section_table = read_address(elf64 ? 0x28 : 0x20);
    uint16_t program_entry_size = read_word_at(elf64 ? 0x36 : 0x2A);
    uint16_t program_count = read_word();
    uint16_t section_entry_size = read_word();
    uint16_t section_count = read_word();

    image_end = elf64 ? 64 : 52;
    extend(image_end, program_table, static_cast<uint32_t>(program_count) * program_entry_size);
    extend(image_end, section_table, static_cast<uint32_t>(section_count) * section_entry_size);
    for (uint16_t i = 0; i < program_count; ++i) {
        uint32_t entry = program_table + static_cast<uint32_t>(i) * program_entry_size;
        uint32_t file_offset = read_address(entry + (elf64 ? 8 : 4));
        extend(image_end, file_offset, read_address(entry + (elf64 ? 0x20 : 0x10)));
    }
    for (uint16_t i = 0; i < section_count; ++i) {
        uint32_t entry = section_table + static_cast<uint32_t>(i) * section_entry_size;
        seek_to(entry + 4);
        if (read_dword() == SECTION_TYPE_NOBITS) continue;
        uint32_t file_offset = read_address(entry + (elf64 ? 0x18 : 0x10));
        extend(image_end, file_offset, read_address(entry + (elf64 ? 0x20 : 0x14)));
    }
    return image_end;
}

uint32_t archive_search_limit(uint32_t image_end_offset) { return image_end_offset + ARCHIVE_SEARCH_LIMIT; }

}  // namespace vez
