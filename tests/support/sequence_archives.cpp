#include "sequence_archives.h"

#include <optional>

#include "crc32.h"
#include "damaged_archives.h"
#include "sfx_run.h"

namespace vez::test {

using pack::Bytes;

namespace {

// The three entries with the indexes given (nullopt: no index record), behind a main header
// with the count given; the offsets of the headers.
struct Numbered {
    Bytes archive;
    std::size_t main_record;           // offset of the main header's first extended header's data
    std::vector<std::size_t> entries;  // offsets of the file headers
};

Numbered numbered(std::optional<std::uint32_t> count, std::vector<std::optional<std::uint32_t>> indexes,
                  std::optional<std::uint32_t> count_in_directory = std::nullopt,
                  std::optional<std::uint32_t> index_in_main = std::nullopt) {
    pack::Header main;
    main.file_type = pack::FILE_TYPE_MAIN_HEADER;
    main.comment = "C\n";
    main.entry_count = count;
    main.entry_index = index_in_main;
    Numbered n;
    n.archive = pack::encode_header(main);
    n.main_record = 4 + pack::basic_header(main).size() + 4 + 2;
    const char* names[] = {"E.TXT", "D", "F.TXT"};
    const Bytes data[] = {{}, {}, bytes_of("ff")};
    for (std::size_t i = 0; i < 3; ++i) {
        pack::Header h = pack::entry_header(names[i], i == 1, {});
        h.compressed_size = h.uncompressed_size = static_cast<std::uint32_t>(data[i].size());
        h.file_crc = pack::crc32(data[i]);
        h.entry_index = indexes[i];
        if (i == 1) h.entry_count = count_in_directory;
        n.entries.push_back(n.archive.size());
        n.archive = concat({n.archive, pack::encode_header(h), data[i]});
    }
    n.archive = concat({n.archive, pack::end_of_archive()});
    return n;
}

const std::string BAD_HEADER = fatal_text("Bad archive header");

std::string lines(std::size_t count) {
    const std::string all[] = {entry_line("E.TXT", 0), entry_line("D", 0), entry_line("F.TXT", 1)};
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += all[i];
    return out;
}

std::vector<std::string> first(std::size_t count) {
    std::vector<std::string> all{"E.TXT", "D", "F.TXT"};
    all.resize(count);
    return all;
}

}  // namespace

std::vector<SequenceArchive> sequence_archives() {
    const Numbered good = numbered(3, {0, 1, 2});
    const std::size_t d = good.entries[1], f = good.entries[2];
    std::vector<SequenceArchive> cases;
    cases.push_back({"numbered and intact", good.archive, first(3), "C\n" + lines(3) + summary(3), ""});
    cases.push_back({"no sequence records at all: read as ever", numbered(std::nullopt, {{}, {}, {}}).archive, first(3),
                     "C\n" + lines(3) + summary(3), ""});

    // A changed comment byte fails the main header's CRC: the search takes E.TXT's header for
    // the main header, and E.TXT and the built-in command line would be lost.
    Bytes comment = good.archive;
    comment[4 + pack::FIXED_FIELDS_SIZE + 1] ^= 0x01;
    cases.push_back({"main header damaged: the first file header is taken for it",
                     comment,
                     {},
                     BAD_HEADER,
                     "the main header is damaged"});
    cases.push_back({"a main header that carries an entry index",
                     numbered(3, {0, 1, 2}, std::nullopt, 0).archive,
                     {},
                     BAD_HEADER,
                     "the main header is damaged"});
    // E.TXT's terminator made the size of an extended header that reaches just past D's header:
    // the reader would go on at F.TXT's header as if D were not there.
    Bytes skip = good.archive;
    std::size_t terminator = d - 2;
    std::size_t size = f - terminator - 8;
    skip[terminator] = static_cast<std::uint8_t>(size);
    skip[terminator + 1] = static_cast<std::uint8_t>(size >> 8);
    cases.push_back({"a damaged terminator skips an entry", skip, first(1), "C\n" + lines(1) + BAD_HEADER,
                     "carries entry index 2 where index 1 is due"});
    Bytes count_record = good.archive;
    count_record[good.main_record + 3] ^= 0x01;  // its CRC fails: no count
    cases.push_back({"the main header's count record damaged",
                     count_record,
                     {},
                     "C\n" + BAD_HEADER,
                     "carries entry index 0 but the main header no entry count"});
    Bytes early_end(good.archive.begin(), good.archive.begin() + static_cast<std::ptrdiff_t>(f));
    early_end = concat({early_end, pack::end_of_archive()});
    cases.push_back({"the end before the counted entries", early_end, first(2), "C\n" + lines(2) + BAD_HEADER,
                     "ends after 2 of the 3 entries"});
    cases.push_back({"entries out of order", numbered(3, {0, 2, 1}).archive, first(1), "C\n" + lines(1) + BAD_HEADER,
                     "carries entry index 2 where index 1 is due"});
    cases.push_back({"a file header without an index", numbered(3, {0, {}, 2}).archive, first(1),
                     "C\n" + lines(1) + BAD_HEADER, "carries no entry index"});
    Bytes index_record = good.archive;
    index_record[f - 10] ^= 0x01;  // a byte of D's index, 10 bytes before D's header ends: its CRC fails
    cases.push_back({"a file header whose index record is damaged", index_record, first(1),
                     "C\n" + lines(1) + BAD_HEADER, "carries no entry index"});
    cases.push_back({"more entries than counted", numbered(2, {0, 1, 2}).archive, first(2),
                     "C\n" + lines(2) + BAD_HEADER, "beyond the 2 entries"});
    cases.push_back({"a file header that carries a count", numbered(3, {0, 1, 2}, 3).archive, first(1),
                     "C\n" + lines(1) + BAD_HEADER, "carries an entry count"});
    cases.push_back({"numbered entries behind a main header without a count",
                     numbered(std::nullopt, {0, 1, 2}).archive,
                     {},
                     "C\n" + BAD_HEADER,
                     "but the main header no entry count"});
    return cases;
}

}  // namespace vez::test
