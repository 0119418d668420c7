#include "archive/reader.h"

#include <string.h>

#include "checksum/crc32.h"
#include "console/console.h"
#include "console/messages.h"
#include "platform/platform.h"

namespace vez {

int archive_file;
EntryHeader entry_header;
char entry_path[ENTRY_PATH_SIZE];
char comment_buffer[COMMENT_BUFFER_SIZE];
#if VEZ_UNIX_METADATA
UnixMetadata entry_metadata;
#endif

// Kept in the image although nothing refers to it: the packer recognises a stub by it.
[[gnu::used, gnu::retain]] const char IMAGE_MARKER[17] = "virurEVudOdODedI";

namespace {

uint8_t header_buffer[MAX_BASIC_HEADER_SIZE];

uint16_t get16(int offset) { return static_cast<uint16_t>(header_buffer[offset] | header_buffer[offset + 1] << 8); }

uint32_t get32(int offset) { return get16(offset) | static_cast<uint32_t>(get16(offset + 2)) << 16; }

// Copies the zero-terminated text at header_buffer[from] into a buffer of size bytes. The text
// may not reach past the basic header's end: a malformed header's name or comment is cut
// there. The rest of the buffer is zero, its last byte always. Returns the offset just past
// the text's zero byte (or the basic header's end).
int copy_text(int from, uint16_t basic_size, char* buffer, int size) {
    int n = 0;
    int i = from;
    for (; i < basic_size && header_buffer[i] != 0; ++i)
        if (n < size - 1) buffer[n++] = static_cast<char>(header_buffer[i]);
    memset(buffer + n, 0, static_cast<size_t>(size - n));
    return i < basic_size ? i + 1 : basic_size;
}

// Reads a basic header of size bytes into header_buffer and checks its CRC, which covers only
// the basic header. A failed read feeds nothing to the CRC; a short one is caught by the CRC
// read after it.
bool basic_header_intact(uint16_t size) {
    crc_start();
    int32_t n = sys_read(archive_file, header_buffer, size);
    if (n < 0) fatal(MSG_CANT_READ);
    crc_update(header_buffer, static_cast<uint16_t>(n));
    return crc_matches(read_dword());
}

// Native builds hold the file headers to the sequence records (format.h); the small DOS build
// passes over every extended header, and so does the Windows build over Unix records.
#define VEZ_SEQUENCE_CHECK VEZ_FAST_PATHS
#define VEZ_READS_RECORDS (VEZ_UNIX_METADATA || VEZ_SEQUENCE_CHECK)

#if VEZ_READS_RECORDS
bool main_header_next;  // the search has just found the archive: the next header is the main header
uint8_t record_buffer[UNIX_RECORD_SIZE_WITH_NANOSECONDS];

uint64_t get_record(int offset, int width) {
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | record_buffer[offset + i];
    return value;
}

bool record_size(uint16_t size) {
    bool known = false;
#if VEZ_UNIX_METADATA
    known = size == UNIX_RECORD_SIZE || size == UNIX_RECORD_SIZE_WITH_NANOSECONDS;
#endif
#if VEZ_SEQUENCE_CHECK
    known = known || size == SEQUENCE_RECORD_SIZE;
#endif
    return known;
}
#endif

#if VEZ_SEQUENCE_CHECK
// What the sequence records have told: whether the main header carried a good entry count, the
// count, and the index the next file header must carry.
bool counted;
uint32_t entry_total;
uint32_t next_index;
// The sequence records of the header being read; read_extended_header sets them.
bool carries_count;
bool carries_index;
uint32_t carried_value;

// The main header of an archive whose entries are numbered says how many there are; a file
// header taken for it carries an index instead: the real main header is damaged.
void check_main_header() {
    if (carries_index) fatal(MSG_BAD_ARCHIVE_HEADER);
    counted = carries_count;
    entry_total = carried_value;
    next_index = 0;
}

// Once the main header has counted the entries, each file header must carry the next index; an
// entry skipped over by a damaged size shows as a gap. Without a count no file header may carry
// an index: the main header's own record was damaged.
void check_file_header() {
    bool in_sequence =
        counted ? carries_index && carried_value == next_index && next_index < entry_total : !carries_index;
    if (carries_count || !in_sequence) fatal(MSG_BAD_ARCHIVE_HEADER);
    ++next_index;
}
#endif

#if VEZ_READS_RECORDS
// One extended header of size bytes, its size word already read. A header of a size that one
// of our records has is read and its CRC checked before anything in it is believed; any other
// is passed over unread, as the DOS build passes over them all. Either way the archive is left
// at the next size word. A record cut short by the end of the file ends the run with the
// message the read behind a seek over it would give.
void read_extended_header(uint16_t size) {
    if (!record_size(size)) {
        sys_seek(archive_file, size + 4u, SEEK_FROM_CURRENT);
        return;
    }
    crc_start();
    if (sys_read(archive_file, record_buffer, size) != size) fatal(MSG_CANT_READ);
    crc_update(record_buffer, size);
    if (!crc_matches(read_dword())) return;
    if (record_buffer[0] != RECORD_KIND_0 || record_buffer[1] != RECORD_KIND_1) return;
    uint8_t type = record_buffer[RECORD_OFFSET_TYPE];
#if VEZ_SEQUENCE_CHECK
    if (size == SEQUENCE_RECORD_SIZE && (type == RECORD_TYPE_ENTRY_COUNT || type == RECORD_TYPE_ENTRY_INDEX)) {
        (type == RECORD_TYPE_ENTRY_COUNT ? carries_count : carries_index) = true;
        carried_value = static_cast<uint32_t>(get_record(SEQUENCE_RECORD_OFFSET_VALUE, 4));
        return;
    }
#endif
#if VEZ_UNIX_METADATA
    if (size == SEQUENCE_RECORD_SIZE || type != RECORD_TYPE_UNIX) return;
    uint32_t nanoseconds = 0;
    if (size == UNIX_RECORD_SIZE_WITH_NANOSECONDS)
        nanoseconds = static_cast<uint32_t>(get_record(UNIX_RECORD_OFFSET_NANOSECONDS, 4));
    if (nanoseconds >= NANOSECONDS_PER_SECOND) return;
    entry_metadata.present = true;
    entry_metadata.mode = static_cast<uint16_t>(get_record(UNIX_RECORD_OFFSET_MODE, 2));
    entry_metadata.seconds = static_cast<int64_t>(get_record(UNIX_RECORD_OFFSET_SECONDS, 8));
    entry_metadata.nanoseconds = nanoseconds;
#else
    (void)type;
#endif
}
#endif

void convert_slashes(char* text) {
    for (; *text != 0; ++text)
        if (*text == '/') *text = '\\';
}

}  // namespace

bool open_archive(const char* path) {
    int handle = sys_open_read(path);
    archive_file = handle < 0 ? 0 : handle;
    return handle >= 0;
}

void close_archive() {
    sys_close(archive_file);
    archive_file = 0;
}

void reset_reader() {
    archive_file = 0;
    entry_header = EntryHeader{};
    memset(entry_path, 0, sizeof entry_path);
    memset(comment_buffer, 0, sizeof comment_buffer);
    memset(header_buffer, 0, sizeof header_buffer);
#if VEZ_UNIX_METADATA
    entry_metadata = UnixMetadata{};
#endif
#if VEZ_READS_RECORDS
    main_header_next = false;
    memset(record_buffer, 0, sizeof record_buffer);
#endif
#if VEZ_SEQUENCE_CHECK
    counted = carries_count = carries_index = false;
    entry_total = next_index = carried_value = 0;
#endif
}

uint16_t read_word() {
    uint8_t bytes[2];
    if (sys_read(archive_file, bytes, 2) != 2) fatal(MSG_CANT_READ);
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

uint32_t read_dword() {
    uint32_t low = read_word();
    return low | static_cast<uint32_t>(read_word()) << 16;
}

void locate_archive() {
    uint32_t offset = image_length();
    uint32_t limit = archive_search_limit(offset);
    // One byte at a time, also past a rejected candidate: the next one may start inside it.
    for (; offset < limit; ++offset) {
        sys_seek(archive_file, offset, SEEK_FROM_START);
        if (read_word() != HEADER_ID) continue;
        uint16_t size = read_word();
        if (size > MAX_BASIC_HEADER_SIZE) continue;
        if (basic_header_intact(size)) {
            sys_seek(archive_file, offset, SEEK_FROM_START);
#if VEZ_READS_RECORDS
            main_header_next = true;
#endif
            return;
        }
    }
    fatal(MSG_BAD_ARCHIVE_HEADER);
}

bool read_header() {
    if (read_word() != HEADER_ID) fatal(MSG_BAD_ARCHIVE_HEADER);
    uint16_t size = read_word();
    if (size == 0) {
#if VEZ_SEQUENCE_CHECK
        // The end comes before the counted entries: some were cut off or skipped over.
        if (counted && next_index != entry_total) fatal(MSG_BAD_ARCHIVE_HEADER);
#endif
        return false;
    }
    if (size > MAX_BASIC_HEADER_SIZE) fatal(MSG_BAD_ARCHIVE_HEADER);
    if (!basic_header_intact(size)) fatal(MSG_HEADER_DATA_ERROR);

    // A basic header shorter than the fixed fields reads the missing ones as zero, never
    // as what an earlier header left in the buffer.
    if (size < FIXED_FIELDS_SIZE) memset(header_buffer + size, 0, FIXED_FIELDS_SIZE - size);
    entry_header.first_header_size = header_buffer[OFFSET_FIRST_HEADER_SIZE];
    entry_header.header_flags = header_buffer[OFFSET_HEADER_FLAGS];
    entry_header.method = header_buffer[OFFSET_METHOD];
    entry_header.file_type = header_buffer[OFFSET_FILE_TYPE];
    entry_header.timestamp = get32(OFFSET_TIMESTAMP);
    entry_header.compressed_size = get32(OFFSET_COMPRESSED_SIZE);
    entry_header.uncompressed_size = get32(OFFSET_UNCOMPRESSED_SIZE);
    entry_header.file_crc = get32(OFFSET_FILE_CRC);
    entry_header.access_mode = get16(OFFSET_ACCESS_MODE);

    // The comment starts behind the whole stored name, even where entry_path cuts it.
    int comment_start = copy_text(entry_header.first_header_size, size, entry_path, ENTRY_PATH_SIZE);
    copy_text(comment_start, size, comment_buffer, COMMENT_BUFFER_SIZE);
    if ((entry_header.header_flags & FLAG_PATH_SLASH) != 0) convert_slashes(entry_path);

#if VEZ_READS_RECORDS
    // Our records are read in every header; a Unix record counts only in a file header.
    bool main_header = main_header_next;
    main_header_next = false;
#if VEZ_UNIX_METADATA
    entry_metadata = UnixMetadata{};
#endif
#if VEZ_SEQUENCE_CHECK
    carries_count = carries_index = false;
    carried_value = 0;
#endif
    for (uint16_t n = read_word(); n != 0; n = read_word()) read_extended_header(n);
#if VEZ_UNIX_METADATA
    if (main_header) entry_metadata = UnixMetadata{};
#endif
#if VEZ_SEQUENCE_CHECK
    if (main_header)
        check_main_header();
    else
        check_file_header();
#else
    (void)main_header;
#endif
#else
    // Extended headers are passed over unread and unchecked; a seek past the end of the
    // file shows at the next read.
    for (uint16_t n = read_word(); n != 0; n = read_word()) sys_seek(archive_file, n + 4u, SEEK_FROM_CURRENT);
#endif
    return true;
}

}  // namespace vez
