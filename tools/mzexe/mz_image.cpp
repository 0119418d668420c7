// The DOS stub as ld.lld links it (a 32-bit ELF file with two load segments, code and data,
// each at address 0 of its own segment) made into an MS-DOS MZ program without relocations.
//
// Each segment's file bytes go to its load (physical) address behind a 32-byte header; the
// data segment's load address must be a paragraph boundary. The header gives CS:IP = 0:entry,
// SS = the data segment, SP = the data segment's end (its .bss and stack included), and a
// minimum allocation covering what lies beyond the file bytes. The image (what the header's
// page count and last-page bytes describe) never ends on a page boundary, so readers that
// take (pages - 1) * 512 + last_page_bytes get its true length.
#include "mz_image.h"

#include <algorithm>

namespace vez::mz {

namespace {

constexpr std::uint32_t PT_LOAD = 1;
constexpr std::uint32_t HEADER_SIZE = 32;
constexpr std::uint32_t PAGE = 512;
constexpr std::uint32_t PARAGRAPH = 16;
constexpr std::uint32_t SEGMENT_LIMIT = 0x10000;

struct Segment {
    std::uint32_t offset, address, load_address, file_size, memory_size;
};

[[noreturn]] void fail(const std::string& message) { throw MzError(message); }

std::uint32_t get(const Bytes& bytes, std::size_t offset, int size) {
    if (offset + static_cast<std::size_t>(size) > bytes.size()) fail("ELF file cut short");
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[offset + static_cast<std::size_t>(i)];
    return value;
}

void put16(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    bytes[offset] = static_cast<std::uint8_t>(value);
    bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

std::vector<Segment> load_segments(const Bytes& elf) {
    if (elf.size() < 52 || get(elf, 0, 4) != 0x464C457F || elf[4] != 1 || elf[5] != 1)
        fail("not a 32-bit little-endian ELF file");
    std::uint32_t table = get(elf, 0x1C, 4);
    std::uint32_t entry_size = get(elf, 0x2A, 2);
    std::uint32_t count = get(elf, 0x2C, 2);
    std::vector<Segment> segments;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t at = table + static_cast<std::size_t>(i) * entry_size;
        if (get(elf, at, 4) != PT_LOAD) continue;
        Segment s{get(elf, at + 4, 4), get(elf, at + 8, 4), get(elf, at + 12, 4), get(elf, at + 16, 4),
                  get(elf, at + 20, 4)};
        if (static_cast<std::size_t>(s.offset) + s.file_size > elf.size()) fail("segment beyond the file's end");
        segments.push_back(s);
    }
    std::sort(segments.begin(), segments.end(),
              [](const Segment& a, const Segment& b) { return a.load_address < b.load_address; });
    if (segments.size() != 2)
        fail("expected two load segments (code and data), found " + std::to_string(segments.size()));
    return segments;
}

}  // namespace

Bytes make_mz_program(const Bytes& elf, std::string& report) {
    std::vector<Segment> segments = load_segments(elf);
    const Segment& code = segments[0];
    const Segment& data = segments[1];
    if (code.load_address != 0 || code.address != 0 || data.address != 0)
        fail("both segments must start at address 0, the code loaded first");
    if (code.memory_size > SEGMENT_LIMIT) fail("the code does not fit 64 KB");
    if (data.memory_size > SEGMENT_LIMIT) fail("the data segment does not fit 64 KB");
    if (data.load_address % PARAGRAPH != 0 || data.load_address < code.file_size)
        fail("the data segment must be loaded at a paragraph boundary behind the code");
    if (data.memory_size % 2 != 0) fail("the stack top must be even");
    std::uint32_t entry = get(elf, 0x18, 4);
    if (entry >= code.file_size) fail("the entry point lies outside the code");

    Bytes image(HEADER_SIZE + data.load_address + data.file_size, 0);
    std::copy_n(elf.begin() + code.offset, code.file_size, image.begin() + HEADER_SIZE);
    std::copy_n(elf.begin() + data.offset, data.file_size, image.begin() + HEADER_SIZE + data.load_address);
    if (image.size() % PAGE == 0) image.push_back(0);

    std::uint32_t size = static_cast<std::uint32_t>(image.size());
    std::uint32_t loaded = size - HEADER_SIZE;
    std::uint32_t needed = data.load_address + data.memory_size;
    std::uint32_t extra_paragraphs = needed > loaded ? (needed - loaded + PARAGRAPH - 1) / PARAGRAPH : 0;
    image[0] = 'M';
    image[1] = 'Z';
    put16(image, 0x02, size % PAGE);
    put16(image, 0x04, (size + PAGE - 1) / PAGE);
    put16(image, 0x06, 0);  // relocations
    put16(image, 0x08, HEADER_SIZE / PARAGRAPH);
    put16(image, 0x0A, extra_paragraphs);  // minimum allocation
    put16(image, 0x0C, extra_paragraphs);  // maximum: nothing more is used
    put16(image, 0x0E, data.load_address / PARAGRAPH);
    put16(image, 0x10, data.memory_size % SEGMENT_LIMIT);
    put16(image, 0x14, entry);
    put16(image, 0x16, 0);
    put16(image, 0x18, 0x1C);  // where a relocation table would start

    report = "image " + std::to_string(size) + " bytes: header " + std::to_string(HEADER_SIZE) + ", code " +
             std::to_string(code.file_size) + ", data " + std::to_string(data.file_size) + " (" +
             std::to_string(data.memory_size) + " in memory with .bss and the stack)";
    return image;
}

}  // namespace vez::mz
