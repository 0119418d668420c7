/*
 * Encodes archives in a header-block format and builds self-extracting files from them. Every
 * header is HEADER_ID, the basic header's size, the basic header, its CRC-32, then extended
 * headers (each with its own size and CRC-32) ended by a zero size. ArchiveWriter appends each
 * entry's encoded header and data to body_. finish then puts the main header in front and the end
 * marker behind, so entries can be added in any amount before it. In numbered mode each entry gets
 * its running index and the main header gets the total.
 */
#include "archive_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "compressor.h"
#include "crc32.h"

namespace vez::pack {

namespace {

// Bytes 1 to 3 and 7 of the basic header are not interpreted by the stub: a version pair,
// the host system (0, MS-DOS) and a reserved byte.
constexpr std::uint8_t WRITER_VERSION = 1;
constexpr std::uint8_t READER_VERSION = 1;
constexpr std::uint8_t HOST_SYSTEM = 0;

// Little-endian. Bits above 16 are dropped, which put32 relies on when it splits a value into
// halves, low half first.
void put16(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(Bytes& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

void put64(Bytes& out, std::uint64_t value) {
    put32(out, static_cast<std::uint32_t>(value));
    put32(out, static_cast<std::uint32_t>(value >> 32));
}

// Refuses an empty record because a size of 0 is what ends the extended list (see encode_header).
// The CRC-32 covers only the record bytes, not its size field.
void put_extended(Bytes& out, const Bytes& extended) {
    if (extended.empty() || extended.size() > 0xFFFF) throw std::length_error("extended header size");
    put16(out, static_cast<std::uint32_t>(extended.size()));
    out.insert(out.end(), extended.begin(), extended.end());
    put32(out, crc32(extended));
}

void put_text(Bytes& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

}  // namespace

// The nanoseconds field is written only when nonzero. A record therefore has one of two sizes, and
// parse_unix_record accepts exactly those two.
Bytes unix_record(const UnixMetadata& metadata) {
    Bytes out(RECORD_KIND.begin(), RECORD_KIND.end());
    out.push_back(RECORD_TYPE_UNIX);
    put16(out, metadata.mode);
    put64(out, static_cast<std::uint64_t>(metadata.seconds));
    if (metadata.nanoseconds != 0) put32(out, metadata.nanoseconds);
    return out;
}

// Fails with nullopt on a wrong size, a CRC mismatch, or a kind or type mismatch. It also fails on
// nanoseconds of a whole second or more. Seconds are read as 64 unsigned bits and cast, so the top
// bit makes them negative.
std::optional<UnixMetadata> parse_unix_record(std::span<const std::uint8_t> data, std::uint32_t stored_crc) {
    if (data.size() != UNIX_RECORD_SIZE && data.size() != UNIX_RECORD_SIZE_WITH_NANOSECONDS) return std::nullopt;
    if (crc32(data) != stored_crc) return std::nullopt;
    if (data[0] != RECORD_KIND[0] || data[1] != RECORD_KIND[1] || data[2] != RECORD_TYPE_UNIX) return std::nullopt;
    // Little-endian: it starts from the highest byte and shifts each lower one in.
    auto get = [&](std::size_t offset, int width) {
        std::uint64_t value = 0;
        for (int i = width - 1; i >= 0; --i) value = value << 8 | data[offset + static_cast<std::size_t>(i)];
        return value;
    };
    UnixMetadata metadata;
    metadata.mode = static_cast<std::uint16_t>(get(3, 2));
    metadata.seconds = static_cast<std::int64_t>(get(5, 8));
    if (data.size() == UNIX_RECORD_SIZE_WITH_NANOSECONDS) metadata.nanoseconds = static_cast<std::uint32_t>(get(13, 4));
    if (metadata.nanoseconds >= NANOSECONDS_PER_SECOND) return std::nullopt;
    return metadata;
}

Bytes sequence_record(std::uint8_t type, std::uint32_t value) {
    Bytes out(RECORD_KIND.begin(), RECORD_KIND.end());
    out.push_back(type);
    put32(out, value);
    return out;
}

// Accepts only the type the caller asks for, so an entry-count record is never read as an entry
// index.
std::optional<std::uint32_t> parse_sequence_record(std::span<const std::uint8_t> data, std::uint32_t stored_crc,
                                                   std::uint8_t type) {
    if (data.size() != SEQUENCE_RECORD_SIZE || crc32(data) != stored_crc) return std::nullopt;
    if (data[0] != RECORD_KIND[0] || data[1] != RECORD_KIND[1] || data[2] != type) return std::nullopt;
    return static_cast<std::uint32_t>(data[3] | data[4] << 8 | data[5] << 16 |
                                      static_cast<std::uint32_t>(data[6]) << 24);
}

// The fixed fields take 30 bytes: 8 single bytes, four 32-bit values and three 16-bit values. With
// first_header_size 30, name "A" and an empty comment, the basic header is 30 + 2 + 1 = 33 bytes.
// A larger size pads with zeros before the name.
Bytes basic_header(const Header& h) {
    Bytes out;
    out.push_back(h.first_header_size);
    out.push_back(WRITER_VERSION);
    out.push_back(READER_VERSION);
    out.push_back(HOST_SYSTEM);
    out.push_back(h.header_flags);
    out.push_back(h.method);
    out.push_back(h.file_type);
    out.push_back(0);
    put32(out, h.timestamp);
    put32(out, h.compressed_size);
    put32(out, h.uncompressed_size);
    put32(out, h.file_crc);
    put16(out, h.filespec_position);
    put16(out, h.access_mode);
    put16(out, 0);
    // A first_header_size below 30 puts the name over the fixed fields, as the stub reads it.
    out.resize(h.first_header_size, 0);
    put_text(out, h.name);
    put_text(out, h.comment);
    return out;
}

// The size limit is checked on the whole basic header, name and comment included. Oversized input
// therefore throws instead of being cut short.
Bytes encode_header(const Header& h) {
    Bytes basic = basic_header(h);
    if (basic.size() > MAX_BASIC_HEADER_SIZE)
        throw std::length_error("header of \"" + h.name + "\" is " + std::to_string(basic.size()) +
                                " bytes; the format allows " + std::to_string(MAX_BASIC_HEADER_SIZE));
    Bytes out;
    put16(out, HEADER_ID);
    put16(out, static_cast<std::uint32_t>(basic.size()));
    out.insert(out.end(), basic.begin(), basic.end());
    put32(out, crc32(basic));
    // Fixed order: Unix metadata, entry count, entry index, then any caller-given records.
    if (h.unix_metadata) put_extended(out, unix_record(*h.unix_metadata));
    if (h.entry_count) put_extended(out, sequence_record(RECORD_TYPE_ENTRY_COUNT, *h.entry_count));
    if (h.entry_index) put_extended(out, sequence_record(RECORD_TYPE_ENTRY_INDEX, *h.entry_index));
    for (const Bytes& extended : h.extended_headers) put_extended(out, extended);
    put16(out, 0);
    return out;
}

// A header whose basic size is 0 marks the end of the archive.
Bytes end_of_archive() {
    Bytes out;
    put16(out, HEADER_ID);
    put16(out, 0);
    return out;
}

// Counts from just after the last separator of either kind. "DIR\IN.TXT" gives 4; a name without a
// separator gives 0.
std::uint16_t filespec_position(std::string_view name) {
    std::size_t last = name.find_last_of("\\/");
    return last == std::string_view::npos ? 0 : static_cast<std::uint16_t>(last + 1);
}

// Converts to local time, so the result depends on TZ. The date takes the high 16 bits and the
// time the low 16, and seconds are halved, so odd seconds round down. With TZ=UTC, 1000000000 is
// 2001-09-09 01:46:40, giving date 21<<9|9<<5|9 = 0x2B29 and time 1<<11|46<<5|20 = 0x0DD4. So it
// yields 0x2B290DD4, and 1000000001 gives the same value.
std::uint32_t dos_timestamp(std::int64_t posix_seconds) {
    std::time_t seconds = static_cast<std::time_t>(posix_seconds);
    std::tm local{};
    // Times before 1980, or ones localtime_r cannot convert, become DOS_EPOCH. Years past 2107 are
    // clamped to the last value the fields can hold.
    if (localtime_r(&seconds, &local) == nullptr || local.tm_year < 80) return DOS_EPOCH;
    if (local.tm_year > 207) return 0xFF9FBF7D;  // 31 December 2107, 23:59:58
    std::uint32_t date =
        static_cast<std::uint32_t>((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
    std::uint32_t time = static_cast<std::uint32_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
    return date << 16 | time;
}

// The method is left at its default here. add_file sets it, so directories keep it.
Header entry_header(const std::string& name, bool directory, const EntryOptions& options) {
    Header h;
    h.header_flags = options.path_slash ? FLAG_PATH_SLASH : 0;
    h.file_type = directory ? FILE_TYPE_DIRECTORY : FILE_TYPE_BINARY;
    h.timestamp = options.timestamp;
    h.access_mode =
        directory ? static_cast<std::uint16_t>(options.access_mode | ATTRIBUTE_DIRECTORY) : options.access_mode;
    h.name = name;
    // With path_slash every backslash becomes a slash; otherwise every slash becomes a backslash.
    // The filespec position is taken after this swap.
    std::replace(h.name.begin(), h.name.end(), options.path_slash ? '\\' : '/', options.path_slash ? '/' : '\\');
    h.filespec_position = filespec_position(h.name);
    h.unix_metadata = options.unix_metadata;
    return h;
}

ArchiveWriter::ArchiveWriter(std::string comment, std::string archive_name) {
    main_header_.file_type = FILE_TYPE_MAIN_HEADER;
    main_header_.name = std::move(archive_name);
    main_header_.comment = std::move(comment);
}

void ArchiveWriter::add_file(const std::string& name, std::span<const std::uint8_t> data, const EntryOptions& options) {
    if (data.size() > MAX_ENTRY_SIZE) throw std::length_error("\"" + name + "\" is 4 GiB or larger");
    Header h = entry_header(name, false, options);
    h.method = options.method;
    h.uncompressed_size = static_cast<std::uint32_t>(data.size());
    h.file_crc = crc32(data);
    // Level 0 in the options stands for DEFAULT_LEVEL. The CRC above is always over the
    // uncompressed data.
    if (options.method != METHOD_STORED) {
        Bytes packed = compress(data, options.level != 0 ? options.level : DEFAULT_LEVEL);
        if (packed.size() > MAX_ENTRY_SIZE) throw std::length_error("\"" + name + "\" compresses to 4 GiB or more");
        h.compressed_size = static_cast<std::uint32_t>(packed.size());
        add_raw(h, packed);
        return;
    }
    h.compressed_size = h.uncompressed_size;
    add_raw(h, data);
}

void ArchiveWriter::add_directory(const std::string& name, const EntryOptions& options) {
    add_raw(entry_header(name, true, options), {});
}

// An index already present in the header is kept. Otherwise numbered mode uses the count of
// entries added so far, directories included, so the first entry is 0.
void ArchiveWriter::add_raw(const Header& header, std::span<const std::uint8_t> data) {
    Header numbered = header;
    if (numbered_ && !numbered.entry_index) numbered.entry_index = static_cast<std::uint32_t>(entries_);
    Bytes encoded = encode_header(numbered);
    body_.insert(body_.end(), encoded.begin(), encoded.end());
    body_.insert(body_.end(), data.begin(), data.end());
    ++entries_;
}

// Appends bytes with no header and does not count them as an entry. Numbered indices therefore
// skip nothing.
void ArchiveWriter::add_bytes(std::span<const std::uint8_t> bytes) {
    body_.insert(body_.end(), bytes.begin(), bytes.end());
}

// Const and working on a copy of the main header, so it can be called more than once and gives the
// same bytes each time.
Bytes ArchiveWriter::finish() const {
    Header main = main_header_;
    if (numbered_ && !main.entry_count) main.entry_count = static_cast<std::uint32_t>(entries_);
    Bytes out = encode_header(main);
    out.insert(out.end(), body_.begin(), body_.end());
    Bytes end = end_of_archive();
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

// The archive starts right at the stub's last byte, with no padding or alignment.
Bytes make_sfx(std::span<const std::uint8_t> stub, std::span<const std::uint8_t> archive) {
    Bytes out(stub.begin(), stub.end());
    out.insert(out.end(), archive.begin(), archive.end());
    return out;
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, std::span<const std::uint8_t> bytes, bool executable) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot create " + path);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + path);
    }
    if (executable) chmod(path.c_str(), 0755);
}

}  // namespace vez::pack
