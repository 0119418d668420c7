/*
 * Finds and reads the archive in a file that may begin with an executable program. It works out
 * where the program image ends (ELF, PE or plain MZ) and searches from there for the first header
 * whose id, size and CRC check out. It then parses the main header and each file header with its
 * extended records in turn. ArchiveReader's constructor does that walk once and records each
 * entry's header and data offset. extract() and verify() then decode one entry and compare its
 * CRC. Every malformed field ends in a FormatError thrown by bad().
 */
#include "reader.h"

#include <algorithm>

#include "crc32.h"
#include "reference_decoder.h"

namespace vez::pack {

namespace {

// Being noreturn lets bad() stand as the last statement of functions that return a value, as in
// image_end and locate_archive.
[[noreturn]] void bad(const std::string& what) { throw FormatError(what); }

// Little-endian: the highest byte is read first, so bytes 0x34 0x12 give 0x1234. The bound is
// written as file.size() - offset so that offset + width cannot wrap.
std::uint64_t get(std::span<const std::uint8_t> file, std::size_t offset, int width) {
    if (offset > file.size() || file.size() - offset < static_cast<std::size_t>(width))
        bad("file ends inside a header");
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | file[offset + static_cast<std::size_t>(i)];
    return value;
}

std::uint16_t get16(std::span<const std::uint8_t> file, std::size_t offset) {
    return static_cast<std::uint16_t>(get(file, offset, 2));
}
std::uint32_t get32(std::span<const std::uint8_t> file, std::size_t offset) {
    return static_cast<std::uint32_t>(get(file, offset, 4));
}

// A zero-terminated text inside basic[from, end); a text without its zero byte there is a
// malformed header.
std::string get_text(std::span<const std::uint8_t> basic, std::size_t& from) {
    // from must not exceed basic.size(); when it equals it, the range is empty and the text is
    // reported as running past its header.
    auto end = std::find(basic.begin() + static_cast<std::ptrdiff_t>(from), basic.end(), 0);
    if (end == basic.end()) bad("name or comment runs past its header");
    std::string text(basic.begin() + static_cast<std::ptrdiff_t>(from), end);
    // from moves past the zero byte so the next call reads the following text.
    from = static_cast<std::size_t>(end - basic.begin()) + 1;
    return text;
}

// A valid header at offset: the id, a size up to 2600 and a matching header CRC, as the
// stub's search judges a candidate.
bool valid_candidate(std::span<const std::uint8_t> file, std::size_t offset) {
    // Layout: 2-byte id, 2-byte size, size bytes of basic header, then a 4-byte CRC of those
    // bytes, hence offset + 8 + size.
    if (file.size() < offset + 4 || get16(file, offset) != HEADER_ID) return false;
    std::size_t size = get16(file, offset + 2);
    if (size > MAX_BASIC_HEADER_SIZE || file.size() < offset + 8 + size) return false;
    return crc32(file.subspan(offset + 4, size)) == get32(file, offset + 4 + size);
}

bool is_elf(std::span<const std::uint8_t> file) {
    return file.size() >= 4 && file[0] == 0x7F && file[1] == 'E' && file[2] == 'L' && file[3] == 'F';
}

bool is_mz(std::span<const std::uint8_t> file) { return file.size() >= 2 && file[0] == 'M' && file[1] == 'Z'; }

constexpr std::size_t PE_OFFSET_FIELD = 0x3C;  // e_lfanew: where an MZ file's PE header starts

bool is_pe(std::span<const std::uint8_t> file) {
    if (!is_mz(file) || file.size() < PE_OFFSET_FIELD + 4) return false;
    std::size_t pe = get32(file, PE_OFFSET_FIELD);
    // The size check above guarantees at least 0x40 bytes, so file.size() - 4 cannot wrap, and pe
    // <= size - 4 keeps all four signature bytes in range.
    return pe <= file.size() - 4 && file[pe] == 'P' && file[pe + 1] == 'E' && file[pe + 2] == 0 && file[pe + 3] == 0;
}

// PE files start with MZ too, so is_mz covers them.
bool is_executable(std::span<const std::uint8_t> file) { return is_elf(file) || is_mz(file); }

// The end is the furthest byte reached by the ELF header (52 or 64 bytes), the program and section
// header tables, each segment's file contents and each section's file contents. Class byte 2
// selects the 64-bit layout; all fields are read little-endian.
std::uint64_t elf_image_end(std::span<const std::uint8_t> file) {
    if (file.size() < 64) bad("ELF header cut short");
    bool elf64 = file[4] == 2;
    // Offsets and sizes are 8 bytes wide in the 64-bit layout and 4 in the 32-bit one.
    auto address = [&](std::size_t offset) { return elf64 ? get(file, offset, 8) : get(file, offset, 4); };
    std::uint64_t end = elf64 ? 64 : 52;
    auto extend = [&](std::uint64_t start, std::uint64_t length) { end = std::max(end, start + length); };
    std::uint64_t program_table = address(elf64 ? 0x20 : 0x1C);
    std::uint64_t section_table = address(elf64 ? 0x28 : 0x20);
    std::size_t program_entry_size = get16(file, elf64 ? 0x36 : 0x2A);
    std::size_t program_count = get16(file, elf64 ? 0x38 : 0x2C);
    std::size_t section_entry_size = get16(file, elf64 ? 0x3A : 0x2E);
    std::size_t section_count = get16(file, elf64 ? 0x3C : 0x30);
    extend(program_table, program_count * program_entry_size);
    extend(section_table, section_count * section_entry_size);
    for (std::size_t i = 0; i < program_count; ++i) {
        std::size_t entry = program_table + i * program_entry_size;
        // p_offset and p_filesz of each program header: where the segment lies in the file and how
        // many bytes it has there.
        extend(address(entry + (elf64 ? 8 : 4)), address(entry + (elf64 ? 0x20 : 0x10)));
    }
    constexpr std::uint32_t SECTION_TYPE_NOBITS = 8;
    for (std::size_t i = 0; i < section_count; ++i) {
        std::size_t entry = section_table + i * section_entry_size;
        // SHT_NOBITS sections have a size but no bytes in the file, so they cannot extend the
        // image.
        if (get32(file, entry + 4) == SECTION_TYPE_NOBITS) continue;
        // sh_offset and sh_size of each section.
        extend(address(entry + (elf64 ? 0x18 : 0x10)), address(entry + (elf64 ? 0x20 : 0x14)));
    }
    return end;
}

std::uint64_t pe_image_end(std::span<const std::uint8_t> file) {
    // The COFF file header follows the signature; the optional header follows it, and the
    // section table (40 bytes a section) follows that.
    const std::size_t coff = get32(file, PE_OFFSET_FIELD) + std::size_t{4};
    // NumberOfSections, PointerToSymbolTable, NumberOfSymbols and SizeOfOptionalHeader, at their
    // fixed places in the 20-byte COFF header.
    const std::size_t section_count = get16(file, coff + 2);
    const std::uint64_t symbol_table = get32(file, coff + 8);
    const std::uint64_t symbol_count = get32(file, coff + 12);
    const std::size_t optional_size = get16(file, coff + 16);
    const std::size_t optional = coff + 20;
    constexpr std::size_t SIZE_OF_HEADERS = 60;  // in the optional header, PE32 and PE32+ alike
    // SizeOfHeaders is 4 bytes at offset 60, so the optional header must be at least 64 bytes.
    if (optional_size < SIZE_OF_HEADERS + 4) bad("PE optional header too short to hold SizeOfHeaders");
    std::uint64_t end = get32(file, optional + SIZE_OF_HEADERS);
    const std::size_t sections = optional + optional_size;
    for (std::size_t i = 0; i < section_count; ++i) {
        const std::size_t section = sections + 40 * i;
        // SizeOfRawData and PointerToRawData: the section's bytes in the file.
        const std::uint64_t raw_size = get32(file, section + 16);
        const std::uint64_t raw_pointer = get32(file, section + 20);
        end = std::max(end, raw_pointer + raw_size);
    }
    if (symbol_table != 0) {
        // 18 bytes a symbol, then the string table, whose size counts its own 4-byte size field.
        const std::uint64_t strings = symbol_table + 18 * symbol_count;
        // The string table counts at least its own 4-byte size field, even when that field reads
        // less.
        const std::uint64_t strings_size = std::max<std::uint64_t>(get32(file, strings), 4);
        end = std::max(end, strings + strings_size);
    }
    return end;
}

// The stub's 32-bit arithmetic: a page count of 0 wraps to nearly 4 GiB (or, with 512 or more
// bytes in the last page, to last_page_bytes - 512).
std::uint32_t mz_image_end(std::span<const std::uint8_t> file) {
    // Offset 2 holds the bytes used in the last 512-byte page, offset 4 the page count: 3 pages
    // with 100 bytes in the last end at 2 * 512 + 100 = 1124.
    std::uint32_t last_page_bytes = get16(file, 2);
    std::uint32_t page_count = get16(file, 4);
    return (page_count - 1) * 512u + last_page_bytes;
}

}  // namespace

std::size_t image_end(std::span<const std::uint8_t> file) {
    if (is_elf(file)) return static_cast<std::size_t>(elf_image_end(file));
    // PE is tested before plain MZ because every PE file also passes is_mz.
    if (is_pe(file)) return static_cast<std::size_t>(pe_image_end(file));
    if (is_mz(file)) return mz_image_end(file);
    bad("not an executable");
}

// For ELF and PE the search window starts at the image end and spans ARCHIVE_SEARCH_LIMIT bytes.
// For a plain MZ program it ends at the absolute offset ARCHIVE_SEARCH_LIMIT, so an image ending
// at or past it leaves nothing to search and is reported with its cause.
ArchiveSearch archive_search(std::span<const std::uint8_t> file) {
    std::size_t from = image_end(file);
    if (!is_mz(file) || is_pe(file)) return {from, from + ARCHIVE_SEARCH_LIMIT};
    if (from >= ARCHIVE_SEARCH_LIMIT) {
        std::string where =
            get16(file, 4) == 0 ? "an MZ page count of 0 wraps the image end around to " : "the MZ image ends at ";
        bad(where + std::to_string(from) + ", not below offset " + std::to_string(ARCHIVE_SEARCH_LIMIT) +
            " where an MZ stub looks for its archive");
    }
    return {from, ARCHIVE_SEARCH_LIMIT};
}

std::size_t locate_archive(std::span<const std::uint8_t> file) {
    bool executable = is_executable(file);
    // A file that is not an executable is searched whole, from offset 0.
    ArchiveSearch search = executable ? archive_search(file) : ArchiveSearch{0, file.size()};
    // The first offset that passes valid_candidate is taken.
    for (std::size_t offset = search.from; offset < search.limit && offset < file.size(); ++offset)
        if (valid_candidate(file, offset)) return offset;
    bad(executable ? "no archive behind the program's image" : "no archive found");
}

// Parses the header at offset into h and returns where the entry's data begins, after the extended
// headers. It returns 0 for a header of size 0, which ends the archive; a real result is never 0,
// since data always lies past offset + 8.
std::size_t parse_header(std::span<const std::uint8_t> file, std::size_t offset, Header& h) {
    if (get16(file, offset) != HEADER_ID) bad("bad archive header at offset " + std::to_string(offset));
    std::size_t size = get16(file, offset + 2);
    if (size == 0) return 0;
    if (size > MAX_BASIC_HEADER_SIZE)
        bad("header larger than " + std::to_string(MAX_BASIC_HEADER_SIZE) + " bytes at offset " +
            std::to_string(offset));
    if (file.size() < offset + 8 + size) bad("file ends inside a header");
    std::span<const std::uint8_t> basic = file.subspan(offset + 4, size);
    if (crc32(basic) != get32(file, offset + 4 + size)) bad("header CRC mismatch at offset " + std::to_string(offset));
    // basic[0] is where the texts begin, so it must cover the fixed fields and still leave room
    // inside the basic header for them.
    if (size < FIXED_FIELDS_SIZE || basic[0] < FIXED_FIELDS_SIZE || basic[0] >= size)
        bad("malformed header at offset " + std::to_string(offset));
    // Resetting h keeps optional records from an earlier parse out of this header.
    h = Header{};
    h.first_header_size = basic[0];
    h.header_flags = basic[4];
    h.method = basic[5];
    h.file_type = basic[6];
    h.timestamp = get32(basic, 8);
    h.compressed_size = get32(basic, 12);
    h.uncompressed_size = get32(basic, 16);
    h.file_crc = get32(basic, 20);
    h.filespec_position = get16(basic, 24);
    h.access_mode = get16(basic, 26);
    std::size_t position = basic[0];
    h.name = get_text(basic, position);
    h.comment = get_text(basic, position);
    // With FLAG_PATH_SLASH set, the name's slashes become backslashes.
    if (h.header_flags & FLAG_PATH_SLASH) std::replace(h.name.begin(), h.name.end(), '/', '\\');
    std::size_t next = offset + 8 + size;
    // Each extended header is a 2-byte size, that many bytes, then a 4-byte CRC; a size of 0 ends
    // the list. One 10-byte record moves next on by 16, then the 0 found there ends the loop.
    for (std::size_t extended = get16(file, next); extended != 0; extended = get16(file, next)) {
        if (file.size() < next + 2 + extended + 4) bad("file ends inside an extended header");
        std::span<const std::uint8_t> data = file.subspan(next + 2, extended);
        std::uint32_t stored_crc = get32(file, next + 2 + extended);
        // Known records are tried in order, each parser checking the stored CRC; anything
        // unrecognised is kept as raw bytes.
        if (auto metadata = parse_unix_record(data, stored_crc))
            h.unix_metadata = metadata;
        else if (auto count = parse_sequence_record(data, stored_crc, RECORD_TYPE_ENTRY_COUNT))
            h.entry_count = count;
        else if (auto index = parse_sequence_record(data, stored_crc, RECORD_TYPE_ENTRY_INDEX))
            h.entry_index = index;
        else
            h.extended_headers.emplace_back(data.begin(), data.end());
        next += 2 + extended + 4;
    }
    // Skips the zero size that ended the list, landing on the entry's data.
    return next + 2;
}

ArchiveReader::ArchiveReader(std::span<const std::uint8_t> file) : file_(file) {
    archive_offset_ = locate_archive(file);
    std::size_t next = parse_header(file, archive_offset_, main_header_);
    // The first header found is the end marker, so no entry list can follow.
    if (next == 0) bad("the archive has no main header");
    // Only file headers carry an entry index, so the header taken for the main one belongs to an
    // entry.
    if (main_header_.entry_index)
        bad("the main header is damaged: the header taken for it, at offset " + std::to_string(archive_offset_) +
            ", is that of entry " + std::to_string(*main_header_.entry_index));
    const std::optional<std::uint32_t> count = main_header_.entry_count;
    for (;;) {
        // Entries are read one after another until a header of size 0 ends the list.
        Entry entry{};
        entry.header_offset = next;
        std::size_t data = parse_header(file, next, entry.header);
        if (data == 0) break;
        check_sequence(entry);
        entry.data_offset = data;
        // data never exceeds file.size(), since parse_header read two bytes just before it, so
        // this subtraction cannot wrap.
        if (file.size() - data < entry.header.compressed_size)
            bad("data of \"" + entry.header.name + "\" runs past the end of the file");
        next = data + entry.header.compressed_size;
        entries_.push_back(std::move(entry));
    }
    if (count && entries_.size() != *count)
        bad("the archive ends after " + std::to_string(entries_.size()) + " of the " + std::to_string(*count) +
            " entries its main header counts");
    // The closing header is only an id and a zero size, 4 bytes.
    archive_end_ = next + 4;
}

// The sequence records, held as the native stubs hold them: once the main header counts the
// entries, each file header carries the next index; without a count, none carries one.
void ArchiveReader::check_sequence(const Entry& entry) const {
    const Header& h = entry.header;
    // check_sequence runs before the entry is pushed, so the index due equals the entries already
    // accepted: the third entry is due index 2.
    const std::size_t due = entries_.size();
    const std::optional<std::uint32_t> count = main_header_.entry_count;
    std::string where = "entry \"" + h.name + "\" at offset " + std::to_string(entry.header_offset);
    if (h.entry_count) bad(where + " carries an entry count, as only a main header does");
    if (!count) {
        if (h.entry_index)
            bad(where + " carries entry index " + std::to_string(*h.entry_index) +
                " but the main header no entry count: its record is damaged");
        return;
    }
    // With a count of 5, a sixth entry (due index 5) is rejected here.
    if (due >= *count) bad(where + " lies beyond the " + std::to_string(*count) + " entries the main header counts");
    if (!h.entry_index) bad(where + " carries no entry index, where index " + std::to_string(due) + " is due");
    if (*h.entry_index != due)
        bad(where + " carries entry index " + std::to_string(*h.entry_index) + " where index " + std::to_string(due) +
            " is due: entries are missing or out of order");
}

// Directories must carry no data, stored entries are copied as they are, and any other method is
// decoded. The CRC is taken over the result, which is empty for a directory.
Bytes ArchiveReader::extract(const Entry& entry, const DecodedCallback& decoded) const {
    const Header& h = entry.header;
    std::span<const std::uint8_t> data = file_.subspan(entry.data_offset, h.compressed_size);
    Bytes out;
    if (entry.is_directory()) {
        if (h.compressed_size != 0 || h.uncompressed_size != 0) bad("directory \"" + h.name + "\" carries data");
    } else if (h.method == METHOD_STORED) {
        if (h.compressed_size != h.uncompressed_size) bad("sizes of stored \"" + h.name + "\" differ");
        out.assign(data.begin(), data.end());
    } else {
        try {
            out = decode_entry(data, h.uncompressed_size, decoded);
        } catch (const FormatError& e) {
            bad("\"" + h.name + "\": " + e.what());
        }
    }
    if (crc32(out) != h.file_crc) bad("\"" + h.name + "\": CRC mismatch");
    return out;
}

// Makes the same checks as extract() without keeping the output: the decoder hands over pieces of
// at most 1 MiB, and each piece's CRC is passed into the next call, so memory stays bounded
// whatever the entry's size.
void ArchiveReader::verify(const Entry& entry, const DecodedCallback& decoded) const {
    const Header& h = entry.header;
    std::span<const std::uint8_t> data = file_.subspan(entry.data_offset, h.compressed_size);
    std::uint32_t crc = 0;
    if (entry.is_directory()) {
        if (h.compressed_size != 0 || h.uncompressed_size != 0) bad("directory \"" + h.name + "\" carries data");
    } else if (h.method == METHOD_STORED) {
        if (h.compressed_size != h.uncompressed_size) bad("sizes of stored \"" + h.name + "\" differ");
        crc = crc32(data);
    } else {
        try {
            decode_entry_in_pieces(
                data, h.uncompressed_size, [&](std::span<const std::uint8_t> bytes) { crc = crc32(bytes, crc); },
                std::size_t{1} << 20, decoded);
        } catch (const FormatError& e) {
            bad("\"" + h.name + "\": " + e.what());
        }
    }
    if (crc != h.file_crc) bad("\"" + h.name + "\": CRC mismatch");
}

}  // namespace vez::pack
