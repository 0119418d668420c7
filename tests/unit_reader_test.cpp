// The archive locator and the header reader, run in-process over files laid out as a stub
// image (a bare ELF header, or the real stub) with an archive behind it: where each leaves the
// file, what the current entry holds afterwards, and how a bad archive ends the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "archive/reader.h"
#include "archive_writer.h"
#include "own_file_test.h"
#include "platform/platform.h"
#include "sfx_run.h"

namespace vez::test {
namespace {

using pack::Bytes;

void put(Bytes& out, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// An ELF header with no program or section headers: the image ends with the header itself.
Bytes bare_elf(bool elf64) {
    Bytes out(elf64 ? 64 : 52, 0);
    out[0] = 0x7F, out[1] = 'E', out[2] = 'L', out[3] = 'F';
    out[4] = elf64 ? 2 : 1;
    out[5] = 1;  // little-endian
    out[6] = 1;
    return out;
}

// An ELF64 header and one program header whose file range runs to image_end.
Bytes elf_with_segment(std::uint32_t image_end) {
    Bytes out = bare_elf(true);
    out.resize(64 + 56, 0);
    put(out, 0x20, 64, 8);              // program header table offset
    put(out, 0x36, 56, 2);              // program header size
    put(out, 0x38, 1, 2);               // one program header
    put(out, 64 + 8, 0, 8);             // its file offset
    put(out, 64 + 0x20, image_end, 8);  // its size in the file
    out.resize(image_end, 0xCC);
    return out;
}

// An ELF64 header and two section headers: a .bss-like one (no file space, ignored however
// large) and one whose file range runs to image_end.
Bytes elf_with_sections(std::uint32_t image_end) {
    Bytes out = bare_elf(true);
    out.resize(64 + 2 * 64, 0);
    put(out, 0x28, 64, 8);   // section header table offset
    put(out, 0x3A, 64, 2);   // section header size
    put(out, 0x3C, 2, 2);    // two section headers
    put(out, 64 + 4, 8, 4);  // NOBITS
    put(out, 64 + 0x18, 0, 8);
    put(out, 64 + 0x20, 1000000, 8);
    put(out, 128 + 4, 1, 4);  // PROGBITS
    put(out, 128 + 0x18, 300, 8);
    put(out, 128 + 0x20, image_end - 300, 8);
    out.resize(image_end, 0xCC);
    return out;
}

// A complete archive inside the image, just before its end: found only when the search
// starts too early.
Bytes with_decoy(Bytes image, const Bytes& decoy) {
    std::copy(decoy.begin(), decoy.end(), image.end() - static_cast<std::ptrdiff_t>(decoy.size()) - 8);
    return image;
}

Bytes filler(std::size_t size) { return Bytes(size, 0x5A); }

class ReaderTest : public OwnFileTest {
protected:
    ReaderTest() : OwnFileTest("sfx") {}
    // Writes the file and opens it as the program's own file, its reads from the start.
    void open_own_file(const Bytes& contents) override {
        OwnFileTest::open_own_file(contents);
        if (HasFatalFailure()) return;
        ASSERT_GT(archive_file, 0);
        ASSERT_EQ(position(), 0);
    }
};

TEST_F(ReaderTest, OpenAndCloseTheOwnFile) {
    // What cannot be opened leaves no handle behind.
    for (const char* missing : {"no-such-file", "no-such-directory/file"}) {
        EXPECT_FALSE(open_archive((dir_ / missing).c_str())) << missing;
        EXPECT_EQ(archive_file, 0) << missing;
    }
    EXPECT_FALSE(open_archive(dir_.path().c_str()));  // a directory
    EXPECT_EQ(archive_file, 0);

    open_own_file(bytes_of("contents"));
    const int handle = archive_file;
    close_archive();
    EXPECT_EQ(archive_file, 0);
    EXPECT_EQ(fcntl(handle, F_GETFD), -1) << "the handle is closed";
}

TEST_F(ReaderTest, FindsTheArchiveFromTheImageEndUpToTheLimit) {
    const Bytes real_stub = stub_bytes();
    struct Case {
        const char* image;
        Bytes stub;
        std::uint32_t image_end;
    };
    const Case images[] = {
        {"bare ELF64", bare_elf(true), 64},
        {"bare ELF32", bare_elf(false), 52},
        {"ELF64 with a segment", with_decoy(elf_with_segment(700), simple_archive("decoy")), 700},
        {"ELF64 with sections", with_decoy(elf_with_sections(900), simple_archive("decoy")), 900},
        {"the real stub", real_stub, static_cast<std::uint32_t>(real_stub.size())},
    };
    for (const Case& image : images) {
        for (std::uint32_t gap : {0u, 1u, 2u, 8998u, 8999u}) {
            open_own_file(concat({image.stub, filler(gap), simple_archive(), filler(20000)}));
            locate_archive();
            EXPECT_EQ(position(), image.image_end + gap) << image.image << ", gap " << gap;
            ASSERT_TRUE(read_header()) << image.image;  // the main header read a second time
            EXPECT_STREQ(comment_buffer, "the archive");
        }
    }
}

TEST_F(ReaderTest, PassesOverFalseCandidatesOneByteAtATime) {
    const Bytes archive = simple_archive();
    Bytes size_crc_mismatch{0x60, 0xEA, 0x0A, 0x00};  // its 10 bytes and CRC run into the archive
    Bytes size_above_limit{0x60, 0xEA, 0x29, 0x0A};   // 2601
    Bytes largest_size{0x60, 0xEA, 0x28, 0x0A};       // 2600, checked against a wrong CRC
    struct Case {
        const char* name;
        Bytes before;  // false candidates directly in front of the archive
    };
    const Case cases[] = {
        {"size above 2600", size_above_limit},
        {"CRC mismatch, archive inside its basic header", size_crc_mismatch},
        {"size 2600, archive inside its basic header", largest_size},
        {"archive id read as the false candidate's size", {0x60, 0xEA}},
        {"several in a row", concat({{0x60, 0xEA, 0x60}, size_above_limit, size_crc_mismatch, {0x60}})},
        {"a lone 0x60", {0x60}},
    };
    for (const Case& c : cases) {
        Bytes stub = bare_elf(true);
        open_own_file(concat({stub, c.before, archive, filler(3000)}));
        locate_archive();
        EXPECT_EQ(position(), static_cast<std::int64_t>(stub.size() + c.before.size())) << c.name;
    }
}

TEST_F(ReaderTest, EmptyCandidateIsAcceptedAndReadsAsTheEnd) {
    Bytes stub = bare_elf(true);
    open_own_file(concat({stub, {0x60, 0xEA, 0, 0, 0, 0, 0, 0}, simple_archive()}));
    locate_archive();
    EXPECT_EQ(position(), 64);
    EXPECT_FALSE(read_header());  // the driver turns this into "Bad archive header"
    EXPECT_EQ(position(), 68);
}

using ReaderDeathTest = ReaderTest;

TEST_F(ReaderDeathTest, SearchFailuresEndTheRunWithStatus2AndTheirMessage) {
    Bytes stub = bare_elf(true);
    const std::vector<SearchFailure> cases = {
        {"archive at the limit", concat({stub, filler(9000), simple_archive()}), "Bad archive header"},
        {"nothing behind the image", stub, "Can't read file!  Damaged file\\?"},
        {"no header below the limit", concat({stub, filler(9001)}), "Bad archive header"},
        {"false candidate running past the end", concat({stub, {0x60, 0xEA, 0x10, 0x00, 1, 2, 3}}),
         "Can't read file!  Damaged file\\?"},
        {"not an executable this stub knows", concat({bytes_of("MZ"), filler(100), simple_archive()}),
         "Bad archive header"},
    };
    expect_search_failures(cases);
}

class HeaderTest : public ReaderTest {
protected:
    void read_entry(const Bytes& archive) {
        open_own_file(concat({bare_elf(true), archive}));
        locate_archive();
        ASSERT_TRUE(read_header());
        ASSERT_TRUE(read_header());
    }
    std::string path() const { return entry_path; }
};

TEST_F(HeaderTest, NameIsCutAt511BytesAndTheCommentTakenBehindTheWholeName) {
    for (std::size_t length : {1u, 510u, 511u, 512u, 600u}) {
        pack::Header h;
        h.name = std::string(length, 'n');
        h.name.back() = 'E';
        h.comment = "after the name";
        // The main header, read just before, fills both buffers: nothing of it may show through.
        pack::ArchiveWriter writer(std::string(1900, 'x'), std::string(600, 'x'));
        writer.add_raw(h, {});
        read_entry(writer.finish());
        std::string expected = h.name.substr(0, 511);
        EXPECT_EQ(path(), expected) << length;
        for (std::size_t i = expected.size(); i < sizeof entry_path; ++i) ASSERT_EQ(entry_path[i], 0) << length;
        EXPECT_STREQ(comment_buffer, "after the name") << length;
    }
}

TEST_F(HeaderTest, CommentIsCutAt2047Bytes) {
    // Longest first: each comment is read over what the longer one before it left.
    for (std::size_t length : {2500u, 2048u, 2047u, 2046u, 0u}) {
        pack::ArchiveWriter writer(std::string(length, 'c'));
        open_own_file(concat({bare_elf(true), writer.finish()}));
        locate_archive();
        ASSERT_TRUE(read_header());
        EXPECT_EQ(std::string(comment_buffer), std::string(std::min<std::size_t>(length, 2047), 'c'));
        for (std::size_t i = std::min<std::size_t>(length, 2047); i < sizeof comment_buffer; ++i)
            ASSERT_EQ(comment_buffer[i], 0) << length;
    }
}

TEST_F(HeaderTest, FieldsComeFromFixedOffsetsAndTheNameFromFirstHeaderSize) {
    pack::Header h;
    h.first_header_size = 40;
    h.header_flags = 0x10;
    h.method = 7;
    h.file_type = 3;
    h.timestamp = 0x20C8BAC2;
    h.compressed_size = 0x80000001;
    h.uncompressed_size = 23104;
    h.file_crc = 0xB04EBE73;
    h.access_mode = 0x21;
    h.name = "DIR/SUB/F.TXT";
    Bytes basic = pack::basic_header(h);
    std::memset(basic.data() + 30, 'G', 10);  // the bytes between the fixed fields and the name
    pack::ArchiveWriter writer;
    writer.add_bytes(frame_header(basic));
    Bytes archive = writer.finish();
    read_entry(archive);
    // At the entry's data (none here, whatever the size says): the end-of-archive header.
    EXPECT_EQ(position(), static_cast<std::int64_t>(64 + archive.size() - 4));
    EXPECT_EQ(entry_header.first_header_size, 40);
    EXPECT_EQ(entry_header.header_flags, 0x10);
    EXPECT_EQ(entry_header.method, 7);
    EXPECT_EQ(entry_header.file_type, 3);
    EXPECT_EQ(entry_header.timestamp, 0x20C8BAC2u);
    EXPECT_EQ(entry_header.compressed_size, 0x80000001u);
    EXPECT_EQ(entry_header.uncompressed_size, 23104u);
    EXPECT_EQ(entry_header.file_crc, 0xB04EBE73u);
    EXPECT_EQ(entry_header.access_mode, 0x21);
    EXPECT_EQ(path(), "DIR\\SUB\\F.TXT");  // FLAG_PATH_SLASH: "/" becomes "\"
}

TEST_F(HeaderTest, SlashesStayWithoutTheFlag) {
    pack::Header h;
    h.name = "DIR/F.TXT";
    pack::ArchiveWriter writer;
    writer.add_raw(h, {});
    read_entry(writer.finish());
    EXPECT_EQ(path(), "DIR/F.TXT");
}

TEST_F(HeaderTest, ExtendedHeadersArePassedOverUnchecked) {
    pack::Header h;
    h.name = "A.TXT";
    h.compressed_size = 3;
    h.extended_headers = {Bytes(1, 1), Bytes(65535, 2), Bytes(300, 3)};
    Bytes encoded = pack::encode_header(h);
    encoded[encoded.size() - 3] ^= 0xFF;  // the last extended header's CRC: never checked
    pack::ArchiveWriter writer;
    writer.add_bytes(encoded);
    writer.add_bytes(bytes_of("xyz"));
    Bytes archive = writer.finish();
    read_entry(archive);
    // At the entry's data: the archive's end less the data and the end-of-archive header.
    EXPECT_EQ(position(), static_cast<std::int64_t>(64 + archive.size() - 3 - 4));
    EXPECT_EQ(path(), "A.TXT");
}

using HeaderDeathTest = HeaderTest;

// The Unix record is believed only with its kind, type, size, nanoseconds and CRC all right;
// every other extended header, ours or not, is passed over exactly as before, and the file is
// left at the entry's data whatever they are.
TEST_F(HeaderTest, UnixRecordIsTakenOnlyWhenItsSizeTypeAndCrcHold) {
    const pack::UnixMetadata exact{.mode = 04755, .seconds = -86400 * 365, .nanoseconds = 999999999};
    const pack::UnixMetadata whole{.mode = 0600, .seconds = 7258118400, .nanoseconds = 0};  // 2200-01-01
    const Bytes record = pack::unix_record(exact);
    auto changed = [&](std::size_t at, std::uint8_t value) {
        Bytes out = record;
        out[at] = value;
        return out;
    };
    Bytes too_long = record;
    too_long.push_back(0);
    Bytes nanoseconds_of_a_second = record;
    put(nanoseconds_of_a_second, 13, 1000000000, 4);
    struct Case {
        const char* name;
        std::vector<Bytes> extended;
        int flip_crc_of = -1;  // index of an extended header whose CRC is damaged
        std::optional<pack::UnixMetadata> want;
    };
    const Case cases[] = {
        {"none", {}, -1, std::nullopt},
        {"exact time", {record}, -1, exact},
        {"whole seconds (13 bytes)", {pack::unix_record(whole)}, -1, whole},
        {"bad CRC", {record}, 0, std::nullopt},
        {"unknown type", {changed(2, 2)}, -1, std::nullopt},
        {"not our kind", {changed(0, 'v')}, -1, std::nullopt},
        {"size 18", {too_long}, -1, std::nullopt},
        {"a second of nanoseconds", {nanoseconds_of_a_second}, -1, std::nullopt},
        {"sizes 1 and 65535 around it", {Bytes(1, 1), record, Bytes(65535, 0x56)}, -1, exact},
        {"a damaged one after a good one", {record, pack::unix_record(whole)}, 1, exact},
        {"a good one after a damaged one", {record, pack::unix_record(whole)}, 0, whole},
    };
    for (const Case& c : cases) {
        pack::Header h;
        h.name = "A.TXT";
        h.compressed_size = 3;
        h.extended_headers = c.extended;
        Bytes encoded = pack::encode_header(h);
        if (c.flip_crc_of >= 0) {
            // Behind the basic header and its CRC: each extended header's size, data and CRC.
            std::size_t at = 4 + pack::basic_header(h).size() + 4;
            for (int i = 0; i < c.flip_crc_of; ++i) at += 2 + c.extended[static_cast<std::size_t>(i)].size() + 4;
            encoded[at + 2 + c.extended[static_cast<std::size_t>(c.flip_crc_of)].size()] ^= 0x01;
        }
        pack::ArchiveWriter writer;
        writer.add_bytes(encoded);
        writer.add_bytes(bytes_of("xyz"));
        Bytes archive = writer.finish();
        read_entry(archive);
        EXPECT_EQ(position(), static_cast<std::int64_t>(64 + archive.size() - 3 - 4)) << c.name;
        EXPECT_EQ(path(), "A.TXT") << c.name;
        ASSERT_EQ(entry_metadata.present, c.want.has_value()) << c.name;
        if (c.want) {
            EXPECT_EQ(entry_metadata.mode, c.want->mode) << c.name;
            EXPECT_EQ(entry_metadata.seconds, c.want->seconds) << c.name;
            EXPECT_EQ(entry_metadata.nanoseconds, c.want->nanoseconds) << c.name;
        }
        reset_reader();
    }
}

// The main header's extended headers are passed over even when one is a good Unix record, and
// each file header starts without the record of the one before.
TEST_F(HeaderTest, UnixRecordBelongsToItsOwnFileHeaderOnly) {
    pack::ArchiveWriter writer;
    writer.main_header().unix_metadata = pack::UnixMetadata{.mode = 0700, .seconds = 1, .nanoseconds = 0};
    writer.add_file("A.TXT", bytes_of("a"), {.unix_metadata = pack::UnixMetadata{.mode = 0755, .seconds = 2}});
    writer.add_file("B.TXT", bytes_of("b"));
    Bytes archive = writer.finish();
    open_own_file(concat({bare_elf(true), archive}));
    locate_archive();
    ASSERT_TRUE(read_header());
    EXPECT_FALSE(entry_metadata.present);
    ASSERT_TRUE(read_header());
    EXPECT_TRUE(entry_metadata.present);
    EXPECT_EQ(entry_metadata.mode, 0755);
    EXPECT_EQ(entry_metadata.seconds, 2);
    sys_seek(archive_file, entry_header.compressed_size, SEEK_FROM_CURRENT);
    ASSERT_TRUE(read_header());
    EXPECT_EQ(path(), "B.TXT");
    EXPECT_FALSE(entry_metadata.present);
}

// A Unix record cut by the end of the file ends the run as a seek over it would: with the
// short-read message.
TEST_F(HeaderDeathTest, UnixRecordCutByTheEndOfTheFileEndsTheRunAsBefore) {
    pack::ArchiveWriter writer;
    writer.add_file("A.TXT", bytes_of("a"), {.unix_metadata = pack::UnixMetadata{.mode = 0644, .seconds = 5}});
    Bytes archive = writer.finish();
    // The main header, then the file header up to the middle of its record's data or CRC.
    const std::size_t record_start = pack::encode_header(writer.main_header()).size() + 4 +
                                     pack::basic_header(pack::entry_header("A.TXT", false, {})).size() + 4 + 2;
    for (std::size_t cut : {record_start + 6, record_start + 13 + 2}) {
        Bytes file =
            concat({bare_elf(true), Bytes(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(cut))});
        open_own_file(file);
        locate_archive();
        ASSERT_TRUE(read_header());
        EXPECT_EXIT(
            {
                console_to_stderr();
                read_header();
            },
            testing::ExitedWithCode(2), "Can't read file!  Damaged file\\?")
            << cut;
    }
}

TEST_F(HeaderTest, EndOfArchiveChangesNothing) {
    pack::ArchiveWriter writer;
    writer.add_file("LAST.TXT", bytes_of("data"), {.access_mode = 0x21});
    Bytes archive = writer.finish();
    read_entry(archive);
    EntryHeader before = entry_header;
    sys_seek(archive_file, entry_header.compressed_size, SEEK_FROM_CURRENT);
    EXPECT_FALSE(read_header());
    EXPECT_EQ(position(), static_cast<std::int64_t>(64 + archive.size()));  // the end-of-archive header read
    EXPECT_EQ(std::memcmp(&before, &entry_header, sizeof before), 0);
    EXPECT_EQ(path(), "LAST.TXT");
}

TEST_F(HeaderDeathTest, BasicHeaderOf2600BytesIsReadAndOneByteMoreIsRefused) {
    // Basic headers of 30 + 2 + 1 + comment + 1 bytes: 2600, then 2601.
    auto archive_with_comment = [](std::size_t comment) {
        pack::Header h;
        h.name = "N";
        h.comment = std::string(comment, 'c');
        pack::ArchiveWriter writer;
        writer.add_bytes(frame_header(pack::basic_header(h)));
        return writer.finish();
    };
    Bytes largest = archive_with_comment(2600 - 30 - 3);
    read_entry(largest);
    EXPECT_EQ(path(), "N");
    EXPECT_EQ(std::strlen(comment_buffer), 2047u);
    EXPECT_EQ(position(), static_cast<std::int64_t>(64 + largest.size() - 4));

    open_own_file(concat({bare_elf(true), archive_with_comment(2600 - 30 - 2)}));
    locate_archive();
    ASSERT_TRUE(read_header());
    EXPECT_EXIT(
        {
            console_to_stderr();
            read_header();
        },
        ::testing::ExitedWithCode(2), "Bad archive header");
}

TEST_F(HeaderTest, MalformedHeadersAreCutAtTheBasicHeaderEnd) {
    auto fields = [](std::uint8_t first_header_size) {
        pack::Header h;
        h.first_header_size = first_header_size;
        Bytes basic = pack::basic_header(h);
        basic.resize(30);  // the fixed fields alone, no name or comment
        return basic;
    };
    struct Case {
        const char* name;
        Bytes basic;
        std::string path, comment;
    };
    const Case cases[] = {
        {"name without its zero byte", concat({fields(30), bytes_of("NAME")}), "NAME", ""},
        {"comment without its zero byte", concat({fields(30), bytes_of("NAME"), {0}, bytes_of("COMM")}), "NAME",
         "COMM"},
        {"first_header_size beyond the basic header", concat({fields(200), bytes_of("NAME"), {0, 0}}), "", ""},
        {"first_header_size at the basic header's end", concat({fields(30)}), "", ""},
    };
    for (const Case& c : cases) {
        // The main header, read just before into the same buffer, has text all along the
        // entry's: none of it may show through.
        pack::ArchiveWriter writer(std::string(200, 'L'), std::string(100, 'L'));
        writer.add_bytes(frame_header(c.basic));
        read_entry(writer.finish());
        EXPECT_EQ(path(), c.path) << c.name;
        EXPECT_EQ(std::string(comment_buffer), c.comment) << c.name;
    }
}

TEST_F(HeaderTest, ShortBasicHeaderReadsMissingFieldsAsZero) {
    for (std::size_t size : {1u, 2u, 12u, 27u, 29u}) {
        Bytes basic(size, 0);
        basic[0] = static_cast<std::uint8_t>(size);  // the name would start at the end
        pack::ArchiveWriter writer;
        // The main header, read just before into the same buffer, leaves other values in
        // every field.
        writer.main_header().timestamp = 0x12345678;
        writer.main_header().compressed_size = 77;
        writer.main_header().uncompressed_size = 0xFEDCBA98;
        writer.main_header().file_crc = 0xDEADBEEF;
        writer.main_header().access_mode = 0xFFFF;
        writer.add_bytes(frame_header(basic));
        read_entry(writer.finish());
        EXPECT_EQ(entry_header.compressed_size, 0u) << size;
        EXPECT_EQ(entry_header.uncompressed_size, 0u) << size;
        EXPECT_EQ(entry_header.file_crc, 0u) << size;
        EXPECT_EQ(entry_header.access_mode, 0u) << size;
        EXPECT_EQ(entry_header.timestamp, 0u) << size;
        EXPECT_EQ(path(), "") << size;
    }
}

}  // namespace
}  // namespace vez::test
