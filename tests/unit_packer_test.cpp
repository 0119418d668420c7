// The packer's checks and the reading side of the writer library: stored-name rules, the
// built-in command line, attributes, locating an archive, and the reference decoder on small
// hand-made streams.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "archive_writer.h"
#include "encoder.h"
#include "packer.h"
#include "reader.h"
#include "reference_decoder.h"
#include "sfx_run.h"

namespace vez::pack {
namespace {

namespace fs = std::filesystem;

TEST(StoredNames, RefusedWithTheReasonAndAcceptedOtherwise) {
    struct Case {
        std::string name;
        const char* reason;  // nullptr: accepted
    };
    const Case cases[] = {
        {"a", nullptr},
        {"dir/sub/file name with blanks.txt", nullptr},
        {std::string(511, 'x'), nullptr},
        {"..a/b..", nullptr},
        {std::string(512, 'x'), "names must be shorter than 512 bytes"},
        {"/etc/passwd", "absolute names are not stored"},
        {"a/../b", "\"..\" components are not stored"},
        {"..", "\"..\" components are not stored"},
        {"a/./b", "empty or \".\" component"},
        {"a//b", "empty or \".\" component"},
        {"a\\b", "directory separator"},
        {"c:x", "would be read as a drive"},
        {"", "empty name"},
    };
    for (const Case& c : cases) {
        std::string problem = name_problem(c.name);
        if (c.reason == nullptr)
            EXPECT_EQ(problem, "") << c.name;
        else
            EXPECT_NE(problem.find(c.reason), std::string::npos) << c.name << ": " << problem;
    }
}

TEST(Attributes, ReadOnlyOnlyWhenNoOneMayWrite) {
    using fs::perms;
    EXPECT_EQ(attributes_of(perms::owner_read | perms::group_read | perms::others_read), ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(attributes_of(perms::owner_read | perms::owner_exec), ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(attributes_of(perms::owner_read | perms::owner_write), ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(attributes_of(perms::owner_read | perms::group_write), ATTRIBUTE_ARCHIVE);
}

TEST(BuiltInCommand, WrittenSoTheExtractorTakesItAndPrintsTheCommentAsItIs) {
    EXPECT_EQ(builtin_comment("-o", ""), "))-o");
    EXPECT_EQ(builtin_comment("-o -T out/", ""), "))-o -T out/");
    // With text: padded to the 80 bytes the extractor takes, then a line feed it passes over.
    std::string with_text = builtin_comment("-n x:", "Hello\n");
    EXPECT_EQ(with_text, "))-n x:" + std::string(75, ' ') + "\nHello\n");
    EXPECT_EQ(builtin_comment(std::string(79, 'd') + "\\", "t"), "))" + std::string(79, 'd') + "\\\nt");

    const std::string refused[] = {"-x", "-", "out", "a/ b/", "-o}", std::string(80, 'a') + "/"};
    for (const std::string& command : refused) EXPECT_THROW(builtin_comment(command, ""), PackError) << command;
}

TEST(LocateArchive, PlainAtTheStartAndBehindTheStubAtItsImageEnd) {
    ArchiveWriter writer("comment");
    writer.add_file("A", test::bytes_of("data"));
    Bytes archive = writer.finish();
    EXPECT_EQ(locate_archive(archive), 0u);

    Bytes stub = test::stub_bytes();
    Bytes sfx = make_sfx(stub, archive);
    std::size_t end = image_end(stub);
    EXPECT_EQ(end, stub.size());
    EXPECT_EQ(locate_archive(sfx), end);
    ArchiveReader reader(sfx);
    EXPECT_EQ(reader.main_header().comment, "comment");
    ASSERT_EQ(reader.entries().size(), 1u);
    EXPECT_EQ(reader.extract(reader.entries()[0]), test::bytes_of("data"));
    EXPECT_EQ(reader.archive_end(), sfx.size());

    // A damaged main header is passed over, as the stub passes over it: the next valid header
    // is the file header. A stub alone holds none.
    std::size_t file_header = reader.entries()[0].header_offset;
    sfx[end + 10] ^= 1;
    EXPECT_EQ(locate_archive(sfx), file_header);
    EXPECT_THROW(locate_archive(stub), FormatError);
}

TEST(Reader, RefusesAnEntryWhoseDataDoesNotMatchItsCrc) {
    ArchiveWriter writer;
    writer.add_file("A", test::bytes_of("abc"));
    Bytes archive = writer.finish();
    archive[archive.size() - 5] ^= 0x20;  // the last data byte
    ArchiveReader reader(archive);
    EXPECT_THROW(reader.extract(reader.entries()[0]), FormatError);
}

// Block headers written by hand: block size, bit-length code, symbol code, distance code.
struct Stream {
    BitWriter bits;
    Stream& put(std::uint32_t value, int count) {
        bits.put(value, count);
        return *this;
    }
    // A block whose three codes are all in the single-symbol form.
    Stream& single_block(std::uint16_t size, std::uint16_t symbol, std::uint8_t distance_class) {
        return put(size, 16).put(0, 5).put(0, 5).put(0, 9).put(symbol, 9).put(0, 5).put(distance_class, 5);
    }
    Bytes bytes() { return bits.finish(); }
};

TEST(ReferenceDecoder, DecodesSingleSymbolBlocksAndOverlappingMatches) {
    // 'x', then a match of 4 from 1 back (class 0): "xxxxx".
    Bytes data = Stream().single_block(1, 'x', 0).single_block(1, 257, 0).bytes();
    EXPECT_EQ(decode_entry(data, 5), test::bytes_of("xxxxx"));
    // Class 2 reads one offset bit: value 2 + 1 = 3, copying from 4 back.
    data = Stream().single_block(4, 'a', 0).single_block(1, 256, 2).put(1, 1).bytes();
    EXPECT_EQ(decode_entry(data, 7), test::bytes_of("aaaaaaa"));
}

TEST(ReferenceDecoder, RefusesWhatNoWellFormedEntryHolds) {
    struct Case {
        const char* what;
        Bytes data;
        std::uint32_t size;
    };
    const Case cases[] = {
        {"match before the first byte", Stream().single_block(1, 257, 0).bytes(), 4},
        {"match past the end", Stream().single_block(1, 'x', 0).single_block(1, 257, 0).bytes(), 3},
        {"ends early", Stream().single_block(2, 'x', 0).bytes(), 3},
        {"bytes left over", Stream().single_block(1, 'x', 0).put(0xFF, 16).bytes(), 1},
        // A bit-length code of one length-1 symbol is incomplete.
        {"incomplete code", Stream().put(1, 16).put(1, 5).put(1, 3).bytes(), 1},
        {"symbol outside its code", Stream().put(1, 16).put(0, 5).put(0, 5).put(0, 9).put(510, 9).bytes(), 1},
        {"distance beyond the window", Stream().single_block(1, 'x', 0).single_block(1, 256, 16).put(0, 15).bytes(), 4},
    };
    for (const Case& c : cases) EXPECT_THROW(decode_entry(c.data, c.size), FormatError) << c.what;
}

}  // namespace
}  // namespace vez::pack
