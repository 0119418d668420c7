// Reads a VEZ archive, plain or behind a stub, from memory: finds it, walks its headers with
// every check the stub makes (and stricter ones where a well-formed archive allows), and
// extracts and verifies entries. Throws FormatError on anything bad.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "reference_decoder.h"

namespace vez::pack {

inline constexpr std::size_t ARCHIVE_SEARCH_LIMIT = 9000;

// Where a program file's image ends by its own format: an ELF file's furthest byte of any
// header table, program or section (not .bss); an MZ file's page count. Throws FormatError for
// anything else.
std::size_t image_end(std::span<const std::uint8_t> file);

// Offset of the archive: its main header is the first valid header from the image end on,
// within ARCHIVE_SEARCH_LIMIT bytes of it, as the stub searches. A file that is no executable
// is searched from its start to its end (a plain archive starts at 0). Throws FormatError when
// no valid header is found.
std::size_t locate_archive(std::span<const std::uint8_t> file);

struct Entry {
    Header header;              // name as stored, with "/" turned into "\" under FLAG_PATH_SLASH
    std::size_t header_offset;  // of its id
    std::size_t data_offset;
    bool is_directory() const { return header.file_type == FILE_TYPE_DIRECTORY; }
};

class ArchiveReader {
public:
    // Reads every header; the data is checked only by extract().
    explicit ArchiveReader(std::span<const std::uint8_t> file);

    std::size_t archive_offset() const { return archive_offset_; }
    const Header& main_header() const { return main_header_; }
    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t archive_end() const { return archive_end_; }  // after the end-of-archive header

    // The entry's bytes, verified against its CRC; throws FormatError.
    Bytes extract(const Entry& entry) const;

private:
    std::span<const std::uint8_t> file_;
    std::size_t archive_offset_ = 0;
    Header main_header_;
    std::vector<Entry> entries_;
    std::size_t archive_end_ = 0;
};

// One header at offset: fills header and returns the offset after its terminator; returns 0
// for the end-of-archive header. Throws FormatError.
std::size_t parse_header(std::span<const std::uint8_t> file, std::size_t offset, Header& header);

}  // namespace vez::pack
