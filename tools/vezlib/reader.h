// Reads a VEZ archive, plain or behind a stub, from memory: finds it, walks its headers with
// every check the stub makes (and stricter ones where a well-formed archive allows), and
// extracts and verifies entries. Throws FormatError on anything bad.
//
// The stub finds and reads its archive with its own code (src/archive); this is an
// independent second implementation, so that each can be tested against the other.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "common.h"
#include "reference_decoder.h"

namespace vez::pack {

// Where a program file's image ends by its own format, which is where its stub starts looking
// for the archive (and where the packer puts it):
// - ELF: the furthest byte of the two header tables and of any program or section (but .bss);
// - PE, an MZ file whose word at 0x3C points to "PE\0\0": the end of the furthest section's raw
//   data, at least SizeOfHeaders, and past the COFF symbol table and the string table behind
//   it (its first 4 bytes give its size) when there is one;
// - any other MZ: (page_count - 1) * 512 + last_page_bytes, computed in 32 bits as the stub
//   computes it, so that a page count of 0 wraps around.
// Throws FormatError for anything else.
std::size_t image_end(std::span<const std::uint8_t> file);

// The offsets at which a stub looks for its archive's main header: from its image end up to,
// not including, limit. An MZ stub looks below ARCHIVE_SEARCH_LIMIT, an ELF or PE stub within
// ARCHIVE_SEARCH_LIMIT bytes of its image end. Throws FormatError for a file that is no
// executable, and for one whose stub could find no archive at all: an MZ image ending at or
// past the limit, as a page count of 0 makes it when last_page_bytes is below 512.
struct ArchiveSearch {
    std::size_t from;
    std::size_t limit;
};
ArchiveSearch archive_search(std::span<const std::uint8_t> file);

// Offset of the archive: its main header is the first valid header the stub's search meets
// (archive_search). A file that is no executable is searched from its start to its end (a
// plain archive starts at 0). Throws FormatError when no valid header is found.
std::size_t locate_archive(std::span<const std::uint8_t> file);

struct Entry {
    Header header;              // name as stored, with "/" turned into "\" under FLAG_PATH_SLASH
    std::size_t header_offset;  // of its id
    std::size_t data_offset;
    bool is_directory() const { return header.file_type == FILE_TYPE_DIRECTORY; }
};

class ArchiveReader {
public:
    // Reads every header; the data is checked only by extract(). An archive whose main header
    // counts its entries must carry them in sequence (each file header the next index, the
    // end after the last); one without that count may carry no index.
    explicit ArchiveReader(std::span<const std::uint8_t> file);

    std::size_t archive_offset() const { return archive_offset_; }
    const Header& main_header() const { return main_header_; }
    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t archive_end() const { return archive_end_; }  // after the end-of-archive header

    // The entry's bytes, verified against its CRC; throws FormatError. decoded hears of a
    // compressed entry's progress (reference_decoder.h).
    Bytes extract(const Entry& entry, const DecodedCallback& decoded = {}) const;
    // The same check without keeping the bytes: what is held is a window's worth, whatever
    // the entry's size.
    void verify(const Entry& entry, const DecodedCallback& decoded = {}) const;

private:
    void check_sequence(const Entry& entry) const;

    std::span<const std::uint8_t> file_;
    std::size_t archive_offset_ = 0;
    Header main_header_;
    std::vector<Entry> entries_;
    std::size_t archive_end_ = 0;
};

// One header at offset: fills header and returns the offset after its terminator; returns 0
// for the end-of-archive header. A Unix record that the stub would take goes to
// unix_metadata (the last such one), a good sequence record to entry_count or entry_index,
// every other extended header to extended_headers.
// Throws FormatError.
std::size_t parse_header(std::span<const std::uint8_t> file, std::size_t offset, Header& header);

}  // namespace vez::pack
