// The packer's checks and the reading side of the writer library: stored-name rules, the
// built-in command line, attributes, where a stub's image ends and its archive is put and
// found (ELF, PE and MZ programs), and the reference decoder on small hand-made streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive_writer.h"
#include "compressor.h"
#include "crc32.h"
#include "encoder.h"
#include "packer.h"
#include "reader.h"
#include "reference_decoder.h"
#include "sequence_archives.h"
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

// The tools' reader holds numbered entries to their sequence as the native stubs do, with a
// message that says what is wrong; archives in sequence, or without records, read as ever.
TEST(Reader, HoldsNumberedEntriesToTheirSequence) {
    for (const test::SequenceArchive& c : test::sequence_archives()) {
        SCOPED_TRACE(c.name);
        if (c.reader_error.empty()) {
            ArchiveReader reader(c.archive);
            std::vector<std::string> names;
            for (const Entry& entry : reader.entries()) names.push_back(entry.header.name);
            EXPECT_EQ(names, c.extracted);
            continue;
        }
        try {
            ArchiveReader reader(c.archive);
            ADD_FAILURE() << "read without complaint";
        } catch (const FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reader_error), std::string::npos) << e.what();
        }
    }
}

// Sequence records: "VZ", type 2 (a count) or 3 (an index), the number in 32 bits; taken only
// at their own type, size and CRC. The writer numbers what it is given when asked to.
TEST(SequenceRecord, LaidOutReadBackAndWrittenWhenAsked) {
    Bytes count = sequence_record(RECORD_TYPE_ENTRY_COUNT, 0x01020304);
    EXPECT_EQ(count, (Bytes{'V', 'Z', 2, 4, 3, 2, 1}));
    EXPECT_EQ(parse_sequence_record(count, crc32(count), RECORD_TYPE_ENTRY_COUNT), 0x01020304u);
    EXPECT_EQ(parse_sequence_record(count, crc32(count), RECORD_TYPE_ENTRY_INDEX), std::nullopt);
    EXPECT_EQ(parse_sequence_record(count, crc32(count) ^ 1, RECORD_TYPE_ENTRY_COUNT), std::nullopt);
    Bytes longer = count;
    longer.push_back(0);
    EXPECT_EQ(parse_sequence_record(longer, crc32(longer), RECORD_TYPE_ENTRY_COUNT), std::nullopt);
    Bytes other_kind = count;
    other_kind[1] = 'X';
    EXPECT_EQ(parse_sequence_record(other_kind, crc32(other_kind), RECORD_TYPE_ENTRY_COUNT), std::nullopt);

    for (bool numbered : {false, true}) {
        ArchiveWriter writer("c");
        writer.number_entries(numbered);
        writer.add_directory("D");
        writer.add_file("D\\A", test::bytes_of("a"));
        Header raw;
        raw.name = "R";
        writer.add_raw(raw, {});
        ArchiveReader reader(writer.finish());
        std::vector<std::optional<std::uint32_t>> indexes;
        for (const Entry& entry : reader.entries()) indexes.push_back(entry.header.entry_index);
        using Numbers = std::vector<std::optional<std::uint32_t>>;
        EXPECT_EQ(indexes, (numbered ? Numbers{0, 1, 2} : Numbers{std::nullopt, std::nullopt, std::nullopt}));
        EXPECT_EQ(reader.main_header().entry_count, numbered ? std::optional<std::uint32_t>(3) : std::nullopt);
    }
    ArchiveWriter given;  // an index the header already has is kept
    given.number_entries();
    Header raw;
    raw.name = "R";
    raw.entry_index = 7;
    given.add_raw(raw, {});
    try {
        ArchiveReader reader(given.finish());
        ADD_FAILURE() << "index 7 read as the first";
    } catch (const FormatError& e) {
        EXPECT_NE(std::string(e.what()).find("carries entry index 7 where index 0 is due"), std::string::npos);
    }
}

// The Unix record's bytes, field by field: "VZ", type 1, the mode, the seconds as a signed
// 64-bit number, and the nanoseconds only when they are not 0.
TEST(UnixRecord, LaidOutFieldByField) {
    EXPECT_EQ(unix_record({.mode = 0755, .seconds = 1, .nanoseconds = 0}),
              (Bytes{'V', 'Z', 1, 0xED, 0x01, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(unix_record({.mode = 04600, .seconds = -2, .nanoseconds = 999999999}),
              (Bytes{'V', 'Z', 1, 0x80, 0x09, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x9A, 0x3B}));
}

// The tools' reader takes a record as the stub does, and keeps every other extended header
// as it was; the writer's records come back exactly, from 1901 to 2200 and to the nanosecond.
TEST(UnixRecord, ReadBackAsTheStubJudgesIt) {
    const UnixMetadata cases[] = {{.mode = 0755, .seconds = 7258118400, .nanoseconds = 1},
                                  {.mode = 07777, .seconds = -2147483648LL - 1, .nanoseconds = 0},
                                  {.mode = 0, .seconds = 0, .nanoseconds = 999999999}};
    for (const UnixMetadata& metadata : cases) {
        Bytes record = unix_record(metadata);
        EXPECT_EQ(parse_unix_record(record, crc32(record)), metadata);
        EXPECT_EQ(parse_unix_record(record, crc32(record) ^ 1), std::nullopt);
        Bytes other_type = record;
        other_type[2] = 2;
        EXPECT_EQ(parse_unix_record(other_type, crc32(other_type)), std::nullopt);
        Bytes longer = record;
        longer.push_back(0);
        EXPECT_EQ(parse_unix_record(longer, crc32(longer)), std::nullopt);
    }
    Bytes too_many_nanoseconds = unix_record({.mode = 0644, .seconds = 5, .nanoseconds = 1000000000});
    EXPECT_EQ(parse_unix_record(too_many_nanoseconds, crc32(too_many_nanoseconds)), std::nullopt);

    ArchiveWriter writer;
    const UnixMetadata metadata{.mode = 0700, .seconds = -86400, .nanoseconds = 7};
    writer.add_file("A", test::bytes_of("a"), {.unix_metadata = metadata});
    Header odd = entry_header("B", false, {});
    odd.extended_headers = {Bytes{'V', 'Z', 1}, Bytes(5, 9)};
    writer.add_raw(odd, {});
    ArchiveReader reader(writer.finish());
    ASSERT_EQ(reader.entries().size(), 2u);
    EXPECT_EQ(reader.entries()[0].header.unix_metadata, metadata);
    EXPECT_TRUE(reader.entries()[0].header.extended_headers.empty());
    EXPECT_EQ(reader.entries()[1].header.unix_metadata, std::nullopt);
    EXPECT_EQ(reader.entries()[1].header.extended_headers, odd.extended_headers);
}

// Stub fixtures: a program's headers, filler, the marker the packer looks for in a stub, and a
// complete archive header just before the image end, which only a search that starts too
// early finds. Behind the image 300 bytes that belong to no part of it.
void put(Bytes& out, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

Bytes program(const Bytes& headers, std::size_t image_end) {
    static constexpr char MARKER[] = "virurEVudOdODedI";
    Bytes out(image_end + 300, 0x5A);
    std::copy(headers.begin(), headers.end(), out.begin());
    std::copy(MARKER, MARKER + sizeof MARKER, out.begin() + static_cast<std::ptrdiff_t>(headers.size()));
    Bytes decoy = encode_header(Header{});
    std::copy(decoy.begin(), decoy.end(), out.begin() + static_cast<std::ptrdiff_t>(image_end - decoy.size() - 8));
    return out;
}

// An MS-DOS header (64 bytes, no PE header) with this page count and last-page byte count.
Bytes mz_headers(std::uint16_t last_page_bytes, std::uint16_t page_count) {
    Bytes out(64, 0);
    out[0] = 'M', out[1] = 'Z';
    put(out, 2, last_page_bytes, 2);
    put(out, 4, page_count, 2);
    return out;
}

// A PE program's headers: an MS-DOS header whose page count alone would end the image at 128,
// the signature at 0x80, the COFF header, a PE32 optional header and the section table.
struct Section {
    std::uint32_t raw_pointer;
    std::uint32_t raw_size;
};
constexpr std::size_t PE_COFF = 0x84;
Bytes pe_headers(std::uint32_t size_of_headers, const std::vector<Section>& sections, std::uint32_t symbol_table = 0,
                 std::uint32_t symbol_count = 0) {
    constexpr std::size_t OPTIONAL = PE_COFF + 20;
    constexpr std::size_t OPTIONAL_SIZE = 224;
    Bytes out = mz_headers(0x80, 1);
    out.resize(OPTIONAL + OPTIONAL_SIZE + 40 * sections.size(), 0);
    put(out, 0x3C, 0x80, 4);
    out[0x80] = 'P', out[0x81] = 'E';
    put(out, PE_COFF, 0x14C, 2);  // i386
    put(out, PE_COFF + 2, sections.size(), 2);
    put(out, PE_COFF + 8, symbol_table, 4);
    put(out, PE_COFF + 12, symbol_count, 4);
    put(out, PE_COFF + 16, OPTIONAL_SIZE, 2);
    put(out, OPTIONAL, 0x10B, 2);  // PE32
    put(out, OPTIONAL + 60, size_of_headers, 4);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        std::size_t entry = OPTIONAL + OPTIONAL_SIZE + 40 * i;
        put(out, entry + 16, sections[i].raw_size, 4);
        put(out, entry + 20, sections[i].raw_pointer, 4);
    }
    return out;
}

// A PE program with a symbol table of symbol_count symbols at symbol_table, and behind it a
// string table of string_table_size bytes (its size field included) where the image ends.
Bytes pe_with_symbols(std::uint32_t symbol_table, std::uint32_t symbol_count, std::uint32_t string_table_size) {
    std::size_t strings = symbol_table + 18 * std::size_t{symbol_count};
    Bytes out = program(pe_headers(0x200, {{0x200, 0x400}}, symbol_table, symbol_count), strings + string_table_size);
    put(out, strings, string_table_size, 4);
    return out;
}

struct ImageCase {
    const char* what;
    Bytes program;
    std::size_t image_end;     // where the stub starts looking, and the packer puts the archive
    std::size_t search_limit;  // the first offset it does not look at
};

std::vector<ImageCase> image_cases() {
    return {
        {"MZ", program(mz_headers(100, 3), 1124), 1124, 9000},
        {"MZ with a last page of 0 bytes", program(mz_headers(0, 4), 1536), 1536, 9000},
        // The stub's 32-bit (0 - 1) * 512 + 700 wraps around to 188.
        {"MZ with a page count of 0 and a last page of 700 bytes", program(mz_headers(700, 0), 188), 188, 9000},
        {"PE: the furthest section's raw data",
         program(pe_headers(0x200, {{0x200, 0x400}, {0xA00, 0x300}, {0x600, 0x400}}), 0xD00), 0xD00, 0xD00 + 9000},
        {"PE: its headers beyond every section", program(pe_headers(0x1000, {{0x200, 0x100}}), 0x1000), 0x1000,
         0x1000 + 9000},
        {"PE: symbols and strings behind the sections", pe_with_symbols(0x600, 10, 200), 0x600 + 180 + 200,
         0x600 + 180 + 200 + 9000},
        {"PE: symbols and an empty string table", pe_with_symbols(0x600, 10, 4), 0x600 + 180 + 4,
         0x600 + 180 + 4 + 9000},
    };
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes image_of(const ImageCase& c) {
    return Bytes(c.program.begin(), c.program.begin() + static_cast<std::ptrdiff_t>(c.image_end));
}

TEST(ImageEnd, EachFormatsRuleGivesTheFirstAndTheLastOffsetTheStubLooksAt) {
    ArchiveWriter writer("the archive");
    writer.add_file("A", test::bytes_of("data"));
    const Bytes archive = writer.finish();
    for (const ImageCase& c : image_cases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(image_end(c.program), c.image_end);
        ArchiveSearch search = archive_search(c.program);
        EXPECT_EQ(search.from, c.image_end);
        EXPECT_EQ(search.limit, c.search_limit);
        // Right at the image end (the decoy before it stays unseen), at the last offset
        // searched, and one past it.
        const Bytes image = image_of(c);
        const std::size_t last_gap = c.search_limit - 1 - c.image_end;
        EXPECT_EQ(locate_archive(concat({image, archive})), c.image_end);
        EXPECT_EQ(locate_archive(concat({image, Bytes(last_gap, 0x5A), archive})), c.search_limit - 1);
        EXPECT_THROW(locate_archive(concat({image, Bytes(last_gap + 1, 0x5A), archive})), FormatError);
    }
}

TEST(ImageEnd, ThePackerPutsTheArchiveWhereTheStubLooksFirst) {
    test::TempDir dir;
    write_file((dir / "a.txt").string(), test::bytes_of("packed\n"));
    Collected collected = collect({{dir.path(), "a.txt"}}, false);
    for (const ImageCase& c : image_cases()) {
        SCOPED_TRACE(c.what);
        PackOptions options;
        options.comment = "behind the stub";
        options.stub = stub_image(c.program);  // what lies behind the image is dropped
        EXPECT_TRUE(options.stub == image_of(c));
        pack(collected, dir / "out.sfx", options);
        Bytes sfx = read_file((dir / "out.sfx").string());
        EXPECT_TRUE(std::equal(options.stub.begin(), options.stub.end(), sfx.begin()));
        ArchiveReader reader(sfx);
        EXPECT_EQ(reader.archive_offset(), c.image_end);
        EXPECT_EQ(reader.main_header().comment, "behind the stub");
        ASSERT_EQ(reader.entries().size(), 1u);
        EXPECT_EQ(reader.extract(reader.entries()[0]), test::bytes_of("packed\n"));
    }
}

// Entries of every kind, small and of several pieces, stored and compressed, come out in order
// and the same bytes whatever the number of threads.
TEST(Packer, EveryNumberOfThreadsWritesTheSameArchive) {
    test::TempDir dir;
    Bytes big;
    for (std::size_t i = 0; big.size() < 2 * PIECE_SIZE + 777; ++i) {
        std::string line = "line " + std::to_string(i * 7919 % 100003) + " of the big file\n";
        big.insert(big.end(), line.begin(), line.end());
    }
    const std::vector<std::pair<std::string, Bytes>> files = {{"a/big.txt", big},
                                                              {"a/empty", {}},
                                                              {"b/c/small.txt", test::bytes_of("small small small\n")},
                                                              {"b/noise", Bytes{0x91, 0x07, 0xEE}},
                                                              {"d.txt", test::bytes_of("d")}};
    for (const auto& [name, data] : files) {
        fs::create_directories((dir / name).parent_path());
        write_file((dir / name).string(), data);
    }
    fs::create_directories(dir / "in/e");
    Collected collected =
        collect({{dir.path() / "in", "."}, {dir.path(), "a"}, {dir.path(), "b"}, {dir.path(), "d.txt"}}, false);
    for (int level : {0, 1, 9}) {
        SCOPED_TRACE(level);
        std::optional<Bytes> first;
        for (unsigned threads : {1u, 3u}) {
            PackOptions options;
            options.level = level;
            options.method = level == 0 ? METHOD_STORED : METHOD_COMPRESSED;
            options.threads = threads;
            pack(collected, dir / "out.vez", options);
            Bytes archive = read_file((dir / "out.vez").string());
            if (first) {
                EXPECT_TRUE(archive == *first);
                continue;
            }
            first = archive;
            ArchiveReader reader(archive);
            std::vector<std::string> names;
            std::size_t checked = 0;
            for (const auto& entry : reader.entries()) {
                std::string stored = entry.header.name;
                std::replace(stored.begin(), stored.end(), '\\', '/');
                names.push_back(stored);
                for (const auto& [name, data] : files) {
                    if (name == stored) {
                        ++checked;
                        EXPECT_TRUE(reader.extract(entry) == data) << name;
                    }
                }
            }
            EXPECT_EQ(checked, files.size());
            EXPECT_EQ(names, (std::vector<std::string>{"a", "a/big.txt", "a/empty", "b", "b/c", "b/c/small.txt",
                                                       "b/noise", "d.txt", "e"}));
        }
    }
}

// A file changed between listing and reading: read to its size at listing, it is refused when
// it grew, shrank, changed (its modification time) or is no longer a regular file (a FIFO put
// in its place must not block the open, a link put there is not followed);
// under keep_going it is left out, and the archive counts only the entries it holds.
TEST(ChangedInput, RefusedOrLeftOutAndTheArchiveStaysConsistent) {
    struct Case {
        const char* what;
        void (*change)(const fs::path& file);
        const char* message;
    };
    const Case cases[] = {
        {"grew", [](const fs::path& f) { write_file(f.string(), test::bytes_of("changing, and longer now\n")); },
         "changing.txt: grew beyond its 9 bytes while being packed"},
        {"shrank", [](const fs::path& f) { write_file(f.string(), test::bytes_of("short\n")); },
         "changing.txt: shrank from 9 to 6 bytes while being packed"},
        {"FIFO",
         [](const fs::path& f) {
             fs::remove(f);
             ASSERT_EQ(mkfifo(f.c_str(), 0644), 0);
         },
         "changing.txt: not a regular file"},
        {"another file of the same size",
         [](const fs::path& f) {
             write_file(f.string() + ".new", test::bytes_of("CHANGING\n"));
             fs::rename(f.string() + ".new", f);
         },
         "changing.txt: changed since it was listed"},
        {"link",
         [](const fs::path& f) {
             fs::rename(f, f.string() + ".old");
             fs::create_symlink(f.filename().string() + ".old", f);
         },
         "changing.txt: not a regular file"},
    };
    for (const Case& c : cases) {
        for (bool keep_going : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (keep_going ? " (keep going)" : ""));
            test::TempDir dir;
            write_file((dir / "changing.txt").string(), test::bytes_of("changing\n"));
            write_file((dir / "steady.txt").string(), test::bytes_of("steady\n"));
            // Listed with a time that no file written now has.
            const struct timespec listed[2] = {{1000000000, 5}, {1000000000, 5}};
            ASSERT_EQ(utimensat(AT_FDCWD, (dir / "changing.txt").c_str(), listed, 0), 0);
            Collected collected = collect({{dir.path(), "changing.txt"}, {dir.path(), "steady.txt"}}, keep_going);
            ASSERT_EQ(collected.items.size(), 2u);
            c.change(dir / "changing.txt");
            PackOptions options;
            options.keep_going = keep_going;
            if (!keep_going) {
                try {
                    pack(collected, dir / "out.vez", options);
                    ADD_FAILURE() << "packed";
                } catch (const PackError& e) {
                    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
                }
                EXPECT_FALSE(fs::exists(dir / "out.vez"));
                continue;
            }
            PackStats stats = pack(collected, dir / "out.vez", options);
            ASSERT_EQ(stats.skipped.size(), 1u);
            EXPECT_NE(stats.skipped[0].find(c.message), std::string::npos) << stats.skipped[0];
            Bytes archive = read_file((dir / "out.vez").string());
            ArchiveReader reader(archive);
            EXPECT_EQ(reader.main_header().entry_count, 1u);
            ASSERT_EQ(reader.entries().size(), 1u);
            EXPECT_EQ(reader.entries()[0].header.name, "steady.txt");
            EXPECT_EQ(reader.extract(reader.entries()[0]), test::bytes_of("steady\n"));
        }
    }
}

// The archive list and test walk is mapped from its file, as large as it was when opened: a
// file that is no regular one is refused without blocking, and one cut short under the mapping
// ends the run with its name and status 2, never with a crash.
TEST(MappedArchive, OnlyARegularFileAndOneCutShortEndsTheRunWithAMessage) {
    test::TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    for (const fs::path& path : {dir / "fifo", fs::path("/dev/zero"), dir.path()}) {
        try {
            MappedFile mapped(path);
            ADD_FAILURE() << path << " mapped";
        } catch (const PackError& e) {
            EXPECT_EQ(std::string(e.what()), path.string() + ": not a regular file");
        }
    }
    const fs::path file = dir / "a.vez";
    write_file(file.string(), Bytes(3 * 4096, 0x5A));
    MappedFile mapped(file);
    ASSERT_EQ(mapped.bytes().size(), 3u * 4096);
    EXPECT_EQ(mapped.bytes().back(), 0x5A);
    EXPECT_EXIT(
        {
            fs::resize_file(file, 10);
            volatile std::uint8_t last = mapped.bytes().back();
            (void)last;
            std::exit(0);
        },
        testing::ExitedWithCode(2), file.string() + ": cut short while being read");
}

// The output: a name that is not there, or a regular file holding an archive of ours; a file
// of the user's only with force, and never a device, FIFO, directory or link.
TEST(Output, ReplacedOnlyWhenItHoldsAnArchiveOrWithForce) {
    test::TempDir dir;
    write_file((dir / "a.txt").string(), test::bytes_of("a\n"));
    pack(collect({{dir.path(), "a.txt"}}, false), dir / "plain.vez", {});
    PackOptions sfx;
    sfx.stub = stub_image(read_file(test::stub_path()));
    pack(collect({{dir.path(), "a.txt"}}, false), dir / "self.sfx", sfx);
    Bytes user = test::bytes_of("MZ and a thesis, no archive\n");
    write_file((dir / "thesis.txt").string(), user);
    write_file((dir / "empty").string(), {});
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    fs::create_directory(dir / "dir");
    fs::create_symlink("plain.vez", dir / "link");
    struct Case {
        std::string name;
        const char* refusal;            // without force; nullptr: accepted
        const char* refusal_if_forced;  // nullptr: accepted
    };
    const Case cases[] = {
        {"new.vez", nullptr, nullptr},
        {"plain.vez", nullptr, nullptr},
        {"self.sfx", nullptr, nullptr},
        {"thesis.txt", "exists and holds no archive; give --force", nullptr},
        {"empty", "exists and holds no archive; give --force", nullptr},
        {"fifo", "not a regular file", "not a regular file"},
        {"dir", "not a regular file", "not a regular file"},
        {"link", "not a regular file", "not a regular file"},
        {"/dev/null", "not a regular file", "not a regular file"},
    };
    for (const Case& c : cases) {
        for (bool force : {false, true}) {
            SCOPED_TRACE(c.name + (force ? " (force)" : ""));
            const char* refusal = force ? c.refusal_if_forced : c.refusal;
            fs::path path = c.name[0] == '/' ? fs::path(c.name) : dir / c.name;
            if (!refusal) {
                EXPECT_NO_THROW(check_output(path, force));
                continue;
            }
            try {
                check_output(path, force);
                ADD_FAILURE() << "accepted";
            } catch (const PackError& e) {
                EXPECT_EQ(std::string(e.what()),
                          path.string() + ": " + refusal +
                              (std::string(refusal).ends_with("--force") ? " to replace it" : ""));
            }
        }
    }
    EXPECT_TRUE(read_file((dir / "thesis.txt").string()) == user);
}

TEST(ImageEnd, AnMzStubThatCanFindNoArchiveIsRefusedAndSearchedInVain) {
    struct Case {
        const char* what;
        Bytes headers;
        const char* message;
    };
    const Case cases[] = {
        // (0 - 1) * 512 + 100 in 32 bits: 4294966884, far past 9000.
        {"page count 0", mz_headers(100, 0), "an MZ page count of 0 wraps the image end around to 4294966884"},
        {"image ending at 9000", mz_headers(296, 18), "the MZ image ends at 9000"},
    };
    ArchiveWriter writer;
    writer.add_file("A", test::bytes_of("data"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes stub = program(c.headers, 200);
        try {
            stub_image(stub);
            ADD_FAILURE() << "accepted as a stub";
        } catch (const PackError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_THROW(locate_archive(make_sfx(stub, writer.finish())), FormatError);
    }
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

// Decoded in pieces, an entry is the same bytes as decoded whole, and no more than a piece and
// a match is held at a time beyond the window; verify() finds what extract() finds.
TEST(ReferenceDecoder, InPiecesGivesTheSameBytesAndVerifyFindsDamage) {
    Bytes data;
    for (unsigned i = 0, x = 5; data.size() < 3 * WINDOW_SIZE + 1000; ++i) {
        x = x * 1103515245u + 12345u;
        if (data.size() > 300 && (x >> 16) % 2 == 0) {
            std::size_t back = 1 + (x >> 8) % std::min(data.size(), WINDOW_SIZE);
            for (std::size_t k = 0; k < 3 + (x >> 4) % 250; ++k) data.push_back(data[data.size() - back]);
        } else {
            data.push_back(static_cast<std::uint8_t>('a' + (x >> 24) % 7));
        }
    }
    for (int level : {1, 9}) {
        const Bytes packed = compress(data, level);
        for (std::size_t flush_at : {std::size_t{1}, std::size_t{1000}, WINDOW_SIZE, std::size_t{1} << 20}) {
            SCOPED_TRACE("level " + std::to_string(level) + ", pieces of " + std::to_string(flush_at));
            Bytes joined;
            std::size_t pieces = 0, largest = 0;
            decode_entry_in_pieces(
                packed, static_cast<std::uint32_t>(data.size()),
                [&](std::span<const std::uint8_t> piece) {
                    joined.insert(joined.end(), piece.begin(), piece.end());
                    largest = std::max(largest, piece.size());
                    ++pieces;
                },
                flush_at);
            EXPECT_TRUE(joined == data);
            EXPECT_LE(largest, flush_at + MAX_MATCH);
            EXPECT_EQ(pieces > 1, flush_at < data.size());
        }
    }

    ArchiveWriter writer;
    writer.add_file("a.txt", data, {.method = METHOD_COMPRESSED, .level = 6});
    writer.add_file("b.txt", data, {});
    Bytes archive = writer.finish();
    for (std::size_t entry : {0u, 1u}) {
        SCOPED_TRACE(entry);
        ArchiveReader good(archive);
        EXPECT_NO_THROW(good.verify(good.entries()[entry]));
        Bytes damaged = archive;
        const Entry& target = good.entries()[entry];
        damaged[target.data_offset + target.header.compressed_size / 2] ^= 0x40;
        ArchiveReader bad(damaged);
        EXPECT_THROW(bad.extract(bad.entries()[entry]), FormatError);
        EXPECT_THROW(bad.verify(bad.entries()[entry]), FormatError);
    }
}

TEST(ReferenceDecoder, DecodesSingleSymbolBlocksAndOverlappingMatches) {
    // 'x', then a match of 4 from 1 back (class 0): "xxxxx".
    Bytes data = Stream().single_block(1, 'x', 0).single_block(1, 257, 0).bytes();
    EXPECT_EQ(decode_entry(data, 5), test::bytes_of("xxxxx"));
    // Class 2 reads one offset bit: value 2 + 1 = 3, copying from 4 back.
    data = Stream().single_block(4, 'a', 0).single_block(1, 256, 2).put(1, 1).bytes();
    EXPECT_EQ(decode_entry(data, 7), test::bytes_of("aaaaaaa"));
}

TEST(ReferenceDecoder, RefusesWhatNoWellFormedEntryHoldsAndEveryCodeThatDoesNotFillItsSpace) {
    struct Case {
        Bytes data;
        std::uint32_t size;
        const char* message;
    };
    const Case cases[] = {
        {Stream().single_block(1, 257, 0).bytes(), 4, "match reaches before the entry's first byte"},
        {Stream().single_block(1, 'x', 0).single_block(1, 257, 0).bytes(), 3, "match runs past the entry's end"},
        {Stream().single_block(2, 'x', 0).bytes(), 3, "compressed data ends early"},
        {Stream().single_block(1, 'x', 0).put(0xFF, 16).bytes(), 1, "2 bytes left after the entry's last symbol"},
        // Bit-length codes: one length-1 symbol leaves half the space; three overfill it (the
        // 2-bit zero run follows the third length).
        {Stream().put(1, 16).put(1, 5).put(1, 3).bytes(), 1, "incomplete code"},
        {Stream().put(1, 16).put(3, 5).put(1, 3).put(1, 3).put(1, 3).put(0, 2).bytes(), 1, "over-subscribed code"},
        {Stream().put(1, 16).put(0, 5).put(0, 5).put(0, 9).put(510, 9).bytes(), 1, "single symbol outside its code"},
        {Stream().single_block(1, 'x', 0).single_block(1, 256, 16).put(0, 15).bytes(), 4,
         "match distance beyond the window"},
    };
    for (const Case& c : cases) {
        try {
            decode_entry(c.data, c.size);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace vez::pack
