#include "damaged_archives.h"

#include "crc32.h"
#include "sfx_run.h"

namespace vez::test {

using pack::Bytes;

namespace {

const std::string CANT_READ = fatal_text("Can't read file!  Damaged file?");
const std::string BAD_HEADER = fatal_text("Bad archive header");
const std::string HEADER_DATA = fatal_text("Header data error!");

// Main header with comment "C\n", then A.TXT ("a"), B.TXT ("bb"); the offsets of the parts.
struct Layout {
    Bytes archive;
    std::size_t first_entry;   // offset of A.TXT's header
    std::size_t second_entry;  // offset of B.TXT's header
};

Layout two_entries() {
    pack::ArchiveWriter writer("C\n");
    Layout layout;
    layout.first_entry = writer.finish().size() - 4;
    pack::Header a;  // its comment shows only when the entry is taken for the main header
    a.name = "A.TXT";
    a.comment = "entry comment\n";
    a.compressed_size = a.uncompressed_size = 1;
    a.file_crc = pack::crc32(bytes_of("a"));
    writer.add_raw(a, bytes_of("a"));
    layout.second_entry = writer.finish().size() - 4;
    writer.add_file("B.TXT", bytes_of("bb"));
    layout.archive = writer.finish();
    return layout;
}

Bytes with(Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes.at(at) = value;
    return bytes;
}

Bytes cut(Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

}  // namespace

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<DamagedArchive> damaged_archives() {
    const Layout l = two_entries();
    const Bytes& good = l.archive;
    const std::size_t a = l.first_entry, b = l.second_entry;
    const std::string first = "C\n" + entry_line("A.TXT", 1);
    Bytes oversized = with(with(good, b + 2, 0x29), b + 3, 0x0A);  // 2601
    Bytes past_end = with(with(good, b + 2, 0x00), b + 3, 0x0A);   // 2560 bytes run past the end
    Bytes main_damaged = with(good, 10, 0x77);                     // a byte inside the main basic header
    auto huge = [](std::uint32_t size) {                           // a skipped entry whose size runs far past the end
        pack::ArchiveWriter writer("C\n");
        writer.add_file("A.TXT", bytes_of("a"));
        pack::Header h;
        h.name = "..\\x";
        h.compressed_size = size;
        writer.add_raw(h, {});
        writer.add_file("B.TXT", bytes_of("bb"));
        return writer.finish();
    };
    return {
        {"intact", good, first + entry_line("B.TXT", 1) + summary(2)},
        {"trailing bytes", concat({good, Bytes(5000, 0x60)}), first + entry_line("B.TXT", 1) + summary(2)},
        {"nothing behind the stub", {}, CANT_READ},
        {"no header below the limit", Bytes(9001, 0), BAD_HEADER},
        {"archive at the limit", concat({Bytes(9000, 0), good}), BAD_HEADER},
        {"archive just below the limit", concat({Bytes(8999, 0), good}), first + entry_line("B.TXT", 1) + summary(2)},
        {"end of archive as the first header", concat({{0x60, 0xEA, 0, 0, 0, 0, 0, 0}, good}), BAD_HEADER},
        {"main header cut short", cut(good, 20), CANT_READ},
        {"main header's CRC cut short", cut(good, a - 4), CANT_READ},
        {"file header id", with(good, b, 0x61), first + BAD_HEADER},
        {"file header id, second byte", with(good, b + 1, 0xEB), first + BAD_HEADER},
        {"file header size above 2600", oversized, first + BAD_HEADER},
        {"file header size past the end", past_end, first + CANT_READ},
        {"file header size smaller", with(good, b + 2, 10), first + HEADER_DATA},
        {"file header basic byte", with(good, b + 4 + 9, 0x55), first + HEADER_DATA},
        {"file header name byte", with(good, b + 4 + 31, 'X'), first + HEADER_DATA},
        {"file header CRC byte", with(good, b + 4 + 37 + 1, 0x55), first + HEADER_DATA},
        {"cut in a file header", cut(good, b + 20), first + CANT_READ},
        {"cut inside the terminator", cut(good, b + 4 + 37 + 4 + 1), first + CANT_READ},
        {"cut before the end-of-archive header", cut(good, good.size() - 4),
         first + entry_line("B.TXT", 1) + CANT_READ},
        {"cut inside the end-of-archive header", cut(good, good.size() - 1),
         first + entry_line("B.TXT", 1) + CANT_READ},
        {"skip by 0x80000000", huge(0x80000000), first + skip_line("Unsafe path. ", "..\\x") + CANT_READ},
        {"skip by 0xFFFFFFFF", huge(0xFFFFFFFF), first + skip_line("Unsafe path. ", "..\\x") + CANT_READ},
        {"stored data past the end", huge(0xFFFFFFFF), first + "Extracting ..\\x         " + CANT_READ, {"-t"}},
        // The search passes over a damaged main header and takes the first file header for
        // it; the next header is then looked for inside that entry's data.
        {"main header damaged", main_damaged, "entry comment\n" + BAD_HEADER},
        {"main header damaged, test run", main_damaged, "entry comment\n" + BAD_HEADER, {"-t"}},
    };
}

}  // namespace vez::test
