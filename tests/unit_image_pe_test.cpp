// The stub's PE rule for its image end (image_pe.cpp, the Windows stub's), run in-process on
// the host over files laid out as PE images: the end of the furthest section's raw data, at
// least SizeOfHeaders, past a COFF symbol table and its string table. The packer's reader
// (tools/vezlib) measures PE stubs by an independent implementation of the same rule: both
// must agree on every image. Behind the image the archive is looked for as behind an ELF
// image, for 9000 bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "archive/reader.h"
#include "archive_writer.h"
#include "own_file_test.h"
#include "reader.h"
#include "sfx_run.h"

namespace vez::test {
namespace {

using pack::Bytes;

constexpr std::size_t PE_HEADER = 0x40;
constexpr std::size_t COFF = PE_HEADER + 4;
constexpr std::size_t OPTIONAL_HEADER = COFF + 20;
constexpr std::size_t OPTIONAL_SIZE = 240;  // PE32+
constexpr std::size_t SECTIONS = OPTIONAL_HEADER + OPTIONAL_SIZE;

void put(Bytes& out, std::size_t at, std::uint64_t value, int width) {
    if (out.size() < at + static_cast<std::size_t>(width)) out.resize(at + static_cast<std::size_t>(width), 0);
    for (int i = 0; i < width; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

struct Section {
    std::uint32_t pointer;  // PointerToRawData
    std::uint32_t size;     // SizeOfRawData
};

struct Image {
    const char* name;
    std::uint32_t size_of_headers;
    std::vector<Section> sections;
    std::uint32_t symbol_table = 0;
    std::uint32_t symbol_count = 0;
    std::uint32_t string_table_size = 0;  // the value of its size field
    std::uint32_t image_end;              // what the rule gives
};

// The image's headers, its bytes filled with 0xCC up to image_end (beyond which nothing of
// it may lie).
Bytes pe_image(const Image& image) {
    Bytes out(image.image_end, 0xCC);
    out[0] = 'M', out[1] = 'Z';
    put(out, 0x3C, PE_HEADER, 4);
    put(out, PE_HEADER, 0x00004550, 4);
    put(out, COFF, 0x8664, 2);
    put(out, COFF + 2, image.sections.size(), 2);
    put(out, COFF + 4, 0, 4);
    put(out, COFF + 8, image.symbol_table, 4);
    put(out, COFF + 12, image.symbol_count, 4);
    put(out, COFF + 16, OPTIONAL_SIZE, 2);
    put(out, OPTIONAL_HEADER, 0x20B, 2);
    put(out, OPTIONAL_HEADER + 60, image.size_of_headers, 4);
    for (std::size_t i = 0; i < image.sections.size(); ++i) {
        put(out, SECTIONS + 40 * i, 0x7865742E, 4);  // ".tex"
        put(out, SECTIONS + 40 * i + 16, image.sections[i].size, 4);
        put(out, SECTIONS + 40 * i + 20, image.sections[i].pointer, 4);
    }
    if (image.symbol_table != 0) put(out, image.symbol_table + 18 * image.symbol_count, image.string_table_size, 4);
    if (out.size() > image.image_end) throw std::logic_error(std::string(image.name) + ": headers past the image end");
    return out;
}

class PeImageTest : public OwnFileTest {
protected:
    PeImageTest() : OwnFileTest("sfx.exe") {}
};

const std::vector<Image>& images() {
    static const std::vector<Image> all = {
        {"headers only", 0x400, {}, 0, 0, 0, 0x400},
        {"sections in order", 0x400, {{0x400, 0x200}, {0x600, 0x400}}, 0, 0, 0, 0xA00},
        {"furthest section listed first", 0x400, {{0xC00, 0x200}, {0x400, 0x200}, {0x600, 0x600}}, 0, 0, 0, 0xE00},
        {"headers beyond every section", 0x1000, {{0x400, 0x100}}, 0, 0, 0, 0x1000},
        {"empty section furthest", 0x400, {{0x400, 0x200}, {0x1200, 0}}, 0, 0, 0, 0x1200},
        {"symbol and string table behind the sections", 0x400, {{0x400, 0x600}}, 0xA00, 10, 0x40, 0xA00 + 180 + 0x40},
        {"string table of its size field only", 0x400, {{0x400, 0x600}}, 0xA00, 3, 4, 0xA00 + 54 + 4},
        {"string table size below 4 still covers the field", 0x400, {{0x400, 0x600}}, 0xA00, 2, 0, 0xA00 + 36 + 4},
        {"no symbols, string table only", 0x400, {{0x400, 0x200}}, 0x800, 0, 0x10, 0x810},
        {"symbol table inside a section", 0x400, {{0x400, 0x1000}}, 0x600, 4, 8, 0x1400},
    };
    return all;
}

TEST_F(PeImageTest, ImageEndsByTheRuleAndThePackerAgrees) {
    for (const Image& image : images()) {
        const Bytes file = concat({pe_image(image), simple_archive()});
        EXPECT_EQ(pack::image_end(file), image.image_end) << image.name;
        open_own_file(file);
        EXPECT_EQ(image_length(), image.image_end) << image.name;
        EXPECT_EQ(archive_search_limit(image.image_end), image.image_end + 9000u) << image.name;
    }
}

// A whole archive inside the image (in a section's raw data or the string table) is passed
// over: the search starts at the image end, and finds the archive up to 8999 bytes behind it.
TEST_F(PeImageTest, ArchiveIsLookedForFromTheImageEndOn) {
    const Bytes decoy = simple_archive("decoy");
    for (const Image& image : images()) {
        Bytes stub = pe_image(image);
        // Just before the image end, or before the string table's size field when that lies there.
        std::size_t at = image.image_end - decoy.size() - 8;
        const std::size_t size_field = image.symbol_table + 18 * image.symbol_count;
        if (image.symbol_table != 0 && at < size_field + 4 && size_field < at + decoy.size())
            at = size_field - decoy.size() - 8;
        if (at < SECTIONS + 40 * image.sections.size()) continue;
        std::copy(decoy.begin(), decoy.end(), stub.begin() + static_cast<std::ptrdiff_t>(at));
        for (std::uint32_t gap : {0u, 1u, 8999u}) {
            open_own_file(concat({stub, Bytes(gap, 0x5A), simple_archive(), Bytes(100, 0x5A)}));
            locate_archive();
            EXPECT_EQ(position(), image.image_end + gap) << image.name << ", gap " << gap;
            ASSERT_TRUE(read_header()) << image.name;
            EXPECT_STREQ(comment_buffer, "the archive") << image.name;
        }
    }
}

using PeImageDeathTest = PeImageTest;

TEST_F(PeImageDeathTest, WhatIsNoPeImageOrHasNoArchiveEndsTheRun) {
    const Image plain = images()[1];
    Bytes no_signature = pe_image(plain);
    no_signature[PE_HEADER + 1] = 'X';
    Bytes short_optional = pe_image(plain);
    put(short_optional, COFF + 16, 60, 2);  // too short to hold SizeOfHeaders
    Bytes signature_past_the_end = pe_image(plain);
    put(signature_past_the_end, 0x3C, 0xFFFFFFF0u, 4);
    Bytes wrapping_section = pe_image(plain);
    put(wrapping_section, SECTIONS + 16, 0xFFFFFF00u, 4);
    const std::vector<SearchFailure> cases = {
        {"MZ without a PE header", concat({no_signature, simple_archive()}), "Bad archive header"},
        {"optional header too short", concat({short_optional, simple_archive()}), "Bad archive header"},
        {"PE header offset past the end", concat({signature_past_the_end, simple_archive()}), "Bad archive header"},
        {"section end beyond 4 GiB", concat({wrapping_section, simple_archive()}), "Bad archive header"},
        {"archive 9000 bytes behind the image", concat({pe_image(plain), Bytes(9000, 0x5A), simple_archive()}),
         "Bad archive header"},
        {"nothing behind the image", pe_image(plain), "Can't read file!  Damaged file\\?"},
    };
    expect_search_failures(cases);
}

}  // namespace
}  // namespace vez::test
