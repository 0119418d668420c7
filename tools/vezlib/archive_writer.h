// Writes VEZ archives byte for byte, and joins a stub and an archive into a self-extracting
// file. Everything the stub reads can be set here, including the forms that well-behaved
// archives rarely use (first_header_size above 30, extended headers), so tests can build
// any archive they need.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "format.h"

namespace vez::pack {

// What the Unix record of an entry holds: its permission bits as the file system has them
// (st_mode & 07777) and its modification time in UTC.
struct UnixMetadata {
    std::uint16_t mode = 0644;
    std::int64_t seconds = 0;  // since 1970-01-01 00:00:00 UTC; negative before
    std::uint32_t nanoseconds = 0;
    bool operator==(const UnixMetadata&) const = default;
};

// The data of a Unix record (without its size and CRC): 13 bytes, or 17 when the
// nanoseconds are not 0.
Bytes unix_record(const UnixMetadata& metadata);
// The Unix record in an extended header's data and its stored CRC, as the stub judges it: the
// kind, the type, a size of 13 or 17, nanoseconds below a second and a matching CRC.
std::optional<UnixMetadata> parse_unix_record(std::span<const std::uint8_t> data, std::uint32_t stored_crc);

// The data of a sequence record (without its size and CRC), of type RECORD_TYPE_ENTRY_COUNT or
// RECORD_TYPE_ENTRY_INDEX.
Bytes sequence_record(std::uint8_t type, std::uint32_t value);
// The number a sequence record of that type holds, as the stub judges it: the kind, the type,
// a size of 7 and a matching CRC.
std::optional<std::uint32_t> parse_sequence_record(std::span<const std::uint8_t> data, std::uint32_t stored_crc,
                                                   std::uint8_t type);

// One header as it is written. The bytes the stub does not interpret get fixed values, so the
// same fields always give the same bytes.
struct Header {
    std::uint8_t first_header_size = FIXED_FIELDS_SIZE;  // above 30, zero bytes fill the gap before the name
    std::uint8_t header_flags = 0;
    std::uint8_t method = METHOD_STORED;
    std::uint8_t file_type = FILE_TYPE_BINARY;
    std::uint32_t timestamp = DOS_EPOCH;  // DOS packed: date in the high half
    std::uint32_t compressed_size = 0;
    std::uint32_t uncompressed_size = 0;
    std::uint32_t file_crc = 0;
    std::uint16_t filespec_position = 0;
    std::uint16_t access_mode = ATTRIBUTE_ARCHIVE;
    std::string name;  // as stored, separators included
    std::string comment;
    std::optional<UnixMetadata> unix_metadata = std::nullopt;  // written as the first extended header
    std::optional<std::uint32_t> entry_count = std::nullopt;   // a main header's sequence record, next
    std::optional<std::uint32_t> entry_index = std::nullopt;   // a file header's sequence record, next
    std::vector<Bytes> extended_headers;                       // each written with its size and CRC
};

// The basic header alone (first_header_size bytes of fields, name, comment).
Bytes basic_header(const Header& header);
// The whole header from its id to its terminator; throws std::length_error when the basic
// header exceeds 2600 bytes.
Bytes encode_header(const Header& header);
Bytes end_of_archive();

// Offset of the last path component of a stored name ("\" or "/" between directories).
std::uint16_t filespec_position(std::string_view name);

// DOS packed local date and time (2-second resolution) of a POSIX time; times before 1980
// give 1 January 1980, after 2107 the last day of 2107.
std::uint32_t dos_timestamp(std::int64_t posix_seconds);

struct EntryOptions {
    std::uint8_t method = METHOD_STORED;
    int level = 0;  // compression level, for compressed entries
    std::uint32_t timestamp = DOS_EPOCH;
    std::uint16_t access_mode = ATTRIBUTE_ARCHIVE;
    bool path_slash = false;  // store "/" between directories and set FLAG_PATH_SLASH
    std::optional<UnixMetadata> unix_metadata = std::nullopt;
};

// The header of a file or directory entry as add_file and add_directory begin it: the name
// stored with "\" (or "/" under path_slash) between directories, its filespec position, the
// flags, time and attributes of the options (a directory's with the directory attribute). The
// method, sizes and CRC are left to the caller.
Header entry_header(const std::string& name, bool directory, const EntryOptions& options);

class ArchiveWriter {
public:
    explicit ArchiveWriter(std::string comment = {}, std::string archive_name = {});

    // Sequence records (the packer always writes them): the main header then counts the
    // entries, and each entry added from here on carries its index, unless its header already
    // has one (add_raw). Bytes added with add_bytes are not counted. Off by default, so that
    // archives without them can be built too.
    void number_entries(bool on = true) { numbered_ = on; }

    // name uses "\" (or "/" where the caller sets path_slash) between directories.
    void add_file(const std::string& name, std::span<const std::uint8_t> data, const EntryOptions& options = {});
    void add_directory(const std::string& name, const EntryOptions& options = {});
    // A header and data exactly as given: nothing is computed.
    void add_raw(const Header& header, std::span<const std::uint8_t> data);
    void add_bytes(std::span<const std::uint8_t> bytes);  // anything, at the current position

    Header& main_header() { return main_header_; }
    std::size_t entry_count() const { return entries_; }
    // Main header, entries, end-of-archive header.
    Bytes finish() const;

private:
    Header main_header_;
    Bytes body_;
    std::size_t entries_ = 0;
    bool numbered_ = false;
};

// A self-extracting file: the stub as it is, then the archive, where the stub's own image
// ends (which is where it looks first).
Bytes make_sfx(std::span<const std::uint8_t> stub, std::span<const std::uint8_t> archive);

Bytes read_file(const std::string& path);
void write_file(const std::string& path, std::span<const std::uint8_t> bytes, bool executable = false);

}  // namespace vez::pack
