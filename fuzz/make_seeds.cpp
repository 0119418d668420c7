// Writes the seed corpora of the fuzz targets: small valid archives made by our writer.
//   make_seeds DIR  ->  DIR/reader, DIR/extract, DIR/decoder
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_writer.h"

#ifdef VEZ_HAVE_COMPRESSOR
#include "compressor.h"
#endif

namespace {

namespace fs = std::filesystem;
using vez::pack::ArchiveWriter;
using vez::pack::Bytes;

// Copies the characters without a terminating zero, so a name or file body holds just the visible
// text.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The same image as fuzz::elf_image: its program and section counts are zero, so image_length in
// image_elf.cpp returns 64 and the archive is probed for right behind it.
Bytes elf_image() {
    Bytes image(64, 0);
    const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    std::copy(std::begin(ident), std::end(ident), image.begin());
    return image;
}

std::vector<Bytes> archives() {
    std::vector<Bytes> out;
    // An archive with no entries at all.
    out.push_back(ArchiveWriter().finish());  // no entries
    {
        ArchiveWriter w("A comment.\n");
        w.add_file("A.TXT", text("hello, world\n"));
        out.push_back(w.finish());
    }
    {
        // fuzz_extract's run without arguments takes its command line from the archive comment, so
        // this seed feeds that path.
        ArchiveWriter w("))-o OUT\\}rest of the comment\n");
        w.add_directory("D");
        w.add_file("D\\B.TXT", text("in a directory\n"));
        // With path_slash set, the reader target checks that no '/' is left in entry_path.
        w.add_file("D/C.TXT", text("slashes\n"), vez::pack::EntryOptions{.path_slash = true});
        w.add_file("EMPTY", {});
        out.push_back(w.finish());
    }
    {
        ArchiveWriter w;
        vez::pack::Header h;
        // Above FIXED_FIELDS_SIZE (30): the fields stay at their fixed offsets and only the stored
        // name moves, to offset 34.
        h.first_header_size = 34;
        h.name = "X.TXT";
        h.comment = "entry comment";
        // Seconds of -1 exercises the signed field; 2 nanoseconds lies below
        // NANOSECONDS_PER_SECOND.
        h.unix_metadata = vez::pack::UnixMetadata{.mode = 0755, .seconds = -1, .nanoseconds = 2};
        // Neither starts with "VZ", so the reader passes over both.
        h.extended_headers = {text("ext"), Bytes(5, 0xAA)};
        Bytes data = text("raw");
        h.compressed_size = h.uncompressed_size = static_cast<std::uint32_t>(data.size());
        h.file_crc = 0x12345678;  // a data error
        w.add_raw(h, data);
        out.push_back(w.finish());
    }
#ifdef VEZ_HAVE_COMPRESSOR
    {
        ArchiveWriter w("compressed\n");
        std::string s;
        for (int i = 0; i < 200; ++i) s += "line " + std::to_string(i % 17) + " of the text\n";
        w.add_file("T.TXT", text(s), vez::pack::EntryOptions{.method = vez::pack::METHOD_COMPRESSED});
        Bytes bin(700);
        // Each value is below 251, giving bytes with less repetition than the text above.
        for (std::size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<std::uint8_t>(i * i % 251);
        w.add_file("B.BIN", bin, vez::pack::EntryOptions{.method = vez::pack::METHOD_COMPRESSED});
        out.push_back(w.finish());
    }
#endif
    return out;
}

// Decoder seeds: mode byte below 0x80 and code lengths, or 0x80 and compressed data.
std::vector<Bytes> decoder_seeds() {
    std::vector<Bytes> out;
    // 1 % 3 == 1 picks the bit-length code. Canonical codes: symbol 1 gets 0, symbol 0 gets 10,
    // and symbols 2 and 3 get 110 and 111.
    out.push_back({1, 2, 1, 3, 3});  // bit-length code: lengths 2, 1, 3, 3
    // 2 % 3 == 2 picks the distance code: the one-bit codes 0 and 1.
    out.push_back({2, 1, 1});        // distance code: lengths 1, 1
    // 0 % 3 == 0 picks the symbol code; 256 codes of 8 bits fill the code space exactly.
    Bytes symbols{0};                // symbol code: 256 literals of 8 bits, rest unused
    symbols.insert(symbols.end(), 256, 8);
    out.push_back(symbols);
    Bytes long_codes{1};  // a small code with lengths up to 9 bits and more
    // Complete code: 1/2 + 1/4 + ... + 1/256 leaves 1/256, which the four 10-bit codes (4/1024)
    // fill.
    for (int l : {1, 2, 3, 4, 5, 6, 7, 8, 10, 10, 10, 10}) long_codes.push_back(static_cast<std::uint8_t>(l));
    out.push_back(long_codes);
    // 0x80 is even, so on native builds this runs with the fast tables.
    out.push_back({0x80, 0x00, 0x01, 0x00, 0x00});  // a block in single-symbol forms
#ifdef VEZ_HAVE_COMPRESSOR
    std::string s;
    for (int i = 0; i < 100; ++i) s += "abcabcabd" + std::to_string(i);
    Bytes packed = vez::pack::compress(text(s), 5);
    Bytes blocks = packed;
    blocks.insert(blocks.begin(), 0x80);
    out.push_back(blocks);
    // Whole entries for the comparison with the reference decoder: 0xC0, the size, the data.
    Bytes sizes_and_levels[] = {text(s), Bytes(30000, 'z'), text(std::string(1, 'q'))};
    int level = 1;
    for (const Bytes& plain : sizes_and_levels) {
        // The size is little-endian in the two bytes after 0xC0, as compare_with_reference reads
        // it, so a size must stay below 65536; 30000 does.
        Bytes entry{0xC0, static_cast<std::uint8_t>(plain.size()), static_cast<std::uint8_t>(plain.size() >> 8)};
        Bytes data = vez::pack::compress(plain, level);
        entry.insert(entry.end(), data.begin(), data.end());
        out.push_back(entry);
        // The three entries are packed at levels 1, 5 and 9.
        level += 4;
    }
#endif
    return out;
}

// Files are named seed-0, seed-1, ... in list order, each being prefix followed by the seed.
void write_all(const fs::path& dir, const std::vector<Bytes>& seeds, const Bytes& prefix) {
    fs::create_directories(dir);
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        Bytes file = prefix;
        file.insert(file.end(), seeds[i].begin(), seeds[i].end());
        vez::pack::write_file((dir / ("seed-" + std::to_string(i))).string(), file);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    fs::path root = argv[1];
    std::vector<Bytes> all = archives();
    write_all(root / "reader", all, elf_image());
    // No prefix here, since fuzz_extract puts its own ELF image before every input.
    write_all(root / "extract", all, {});
    // The first byte of each decoder seed is its mode byte, so nothing may precede it.
    write_all(root / "decoder", decoder_seeds(), {});
    return 0;
}
