// mzexe's MZ program (tools/mzexe/mz_image.cpp) from ELF files built here: where each
// segment's bytes land, the header fields DOS loads the program by, the image length that
// the stub and the packer read back from the header, and the inputs it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "mz_image.h"

namespace vez::test {
namespace {

using mz::Bytes;

struct Segment {
    std::uint32_t file_size;
    std::uint32_t memory_size;
    std::uint32_t load_address;
    std::uint32_t address = 0;
};

void put(Bytes& bytes, std::size_t at, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i)
        bytes.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t word(const Bytes& bytes, std::size_t at) { return bytes.at(at) | bytes.at(at + 1) << 8; }

// Segment i's file bytes are all 0x11 * (i + 1).
Bytes elf(const std::vector<Segment>& segments, std::uint32_t entry) {
    Bytes out(52 + 32 * segments.size(), 0);
    put(out, 0, 0x464C457F, 4);
    out[4] = 1;  // 32 bits
    out[5] = 1;  // little-endian
    put(out, 0x18, entry, 4);
    put(out, 0x1C, 52, 4);
    put(out, 0x2A, 32, 2);
    put(out, 0x2C, static_cast<std::uint32_t>(segments.size()), 2);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        std::size_t header = 52 + 32 * i;
        put(out, header, 1, 4);  // PT_LOAD
        put(out, header + 4, static_cast<std::uint32_t>(out.size()), 4);
        put(out, header + 8, s.address, 4);
        put(out, header + 12, s.load_address, 4);
        put(out, header + 16, s.file_size, 4);
        put(out, header + 20, s.memory_size, 4);
        out.insert(out.end(), s.file_size, static_cast<std::uint8_t>(0x11 * (i + 1)));
    }
    return out;
}

TEST(MzProgram, SegmentsLandAtTheirLoadAddressesBehindTheHeader) {
    struct Case {
        Segment code;
        Segment data;
        std::uint32_t entry;
        std::uint32_t image_size;  // as the file holds it
    };
    const Case cases[] = {
        {{100, 100, 0}, {20, 1000, 112}, 0, 32 + 112 + 20},
        {{6639, 6639, 0}, {460, 60848, 6640}, 0, 32 + 6640 + 460},
        {{16, 16, 0}, {464, 464, 16}, 3, 32 + 16 + 464 + 1},        // 512 bytes: one more
        {{512, 512, 0}, {480, 65536, 512}, 7, 32 + 512 + 480 + 1},  // 1024: one more; SP wraps to 0
        {{1, 1, 0}, {2, 2, 16}, 0, 32 + 16 + 2},
    };
    for (const Case& c : cases) {
        std::string report;
        Bytes program = mz::make_mz_program(elf({c.code, c.data}, c.entry), report);
        SCOPED_TRACE(report);
        ASSERT_EQ(program.size(), c.image_size);
        EXPECT_EQ(program[0], 'M');
        EXPECT_EQ(program[1], 'Z');
        std::uint32_t last = word(program, 2), pages = word(program, 4);
        EXPECT_NE(last, 0u) << "the image never ends on a page boundary";
        EXPECT_EQ((pages - 1) * 512 + last, program.size()) << "the image is the whole file";
        EXPECT_EQ(word(program, 6), 0u);  // relocations
        EXPECT_EQ(word(program, 8), 2u);  // header paragraphs
        std::uint32_t extra = word(program, 10);
        EXPECT_EQ(word(program, 12), extra);                       // nothing more than the minimum
        EXPECT_EQ(word(program, 14), c.data.load_address / 16);    // SS
        EXPECT_EQ(word(program, 16), c.data.memory_size % 65536);  // SP
        EXPECT_EQ(word(program, 20), c.entry);                     // IP
        EXPECT_EQ(word(program, 22), 0u);                          // CS
        for (std::uint32_t i = 0; i < c.code.file_size; ++i) ASSERT_EQ(program[32 + i], 0x11) << i;
        for (std::uint32_t i = c.code.file_size; i < c.data.load_address; ++i) ASSERT_EQ(program[32 + i], 0) << i;
        for (std::uint32_t i = 0; i < c.data.file_size; ++i)
            ASSERT_EQ(program[32 + c.data.load_address + i], 0x22) << i;
        // What the program needs in memory is loaded or allocated, with less than a paragraph
        // to spare (none when the file holds it all).
        std::uint32_t needed = c.data.load_address + c.data.memory_size;
        std::uint32_t loaded = static_cast<std::uint32_t>(program.size()) - 32;
        EXPECT_GE(loaded + 16 * extra, needed);
        EXPECT_LT(loaded + 16 * extra, std::max(needed, loaded) + 16);
    }
}

TEST(MzProgram, InputsThatMakeNoRunnableProgramAreRefused) {
    const Segment code{100, 100, 0};
    const Segment data{20, 1000, 112};
    Bytes elf64 = elf({code, data}, 0);
    elf64[4] = 2;
    Bytes short_file = elf({code, data}, 0);
    short_file.resize(short_file.size() - 1);
    struct Case {
        const char* name;
        Bytes input;
    };
    const Case cases[] = {
        {"one segment", elf({code}, 0)},
        {"three segments", elf({code, data, {4, 4, 2000}}, 0)},
        {"data not at a paragraph", elf({code, {20, 1000, 120}}, 0)},
        {"data over the code", elf({code, {20, 1000, 96}}, 0)},
        {"code over 64 KB", elf({{100, 65537, 0}, {20, 1000, 112}}, 0)},
        {"data over 64 KB", elf({code, {20, 65538, 112}}, 0)},
        {"odd stack top", elf({code, {20, 999, 112}}, 0)},
        {"entry beyond the code", elf({code, data}, 100)},
        {"data not at address 0", elf({code, {20, 1000, 112, 16}}, 0)},
        {"a 64-bit file", elf64},
        {"segment past the file's end", short_file},
        {"no ELF file", Bytes(64, 'x')},
    };
    for (const Case& c : cases) {
        std::string report;
        EXPECT_THROW(mz::make_mz_program(c.input, report), mz::MzError) << c.name;
    }
}

}  // namespace
}  // namespace vez::test
