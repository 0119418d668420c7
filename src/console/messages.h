// Every text the stub prints, exactly as stored (trailing blanks are part of the text).
#pragma once

namespace vez {

inline constexpr char MSG_BANNER[] =
    "ZADOREVO 2.50a - VEZ Archive Self-Extractor.\n"
    "Switches: -o overwrite, -t test only, -n skips not counted.\n";
inline constexpr char MSG_BAD_PARAMETER[] = "Bad parameter";
inline constexpr char MSG_CANT_OPEN[] = "Can't open ";
inline constexpr char MSG_PROCESSING[] = "Processing archive: ";
// Ends the run when locate_archive finds no intact basic header, or read_header meets a wrong
// header id, an oversized header or a header out of sequence.
inline constexpr char MSG_BAD_ARCHIVE_HEADER[] = "Bad archive header";
// read_header ends with this when a basic header's own CRC fails; locate_archive instead moves on
// one byte.
inline constexpr char MSG_HEADER_DATA_ERROR[] = "Header data error!";
inline constexpr char MSG_CANT_READ[] = "Can't read file!  Damaged file?";
// In fast builds, fatal prints this instead of its own message when the flush of gathered writes
// fails.
inline constexpr char MSG_CANT_WRITE[] = "Can't write file!  Disk full?";
// Block decoding ends with this on a count, length or single symbol that no code allows.
inline constexpr char MSG_BAD_FILE_DATA[] = "Bad file data";
inline constexpr char MSG_EXTRACTING[] = "Extracting ";
inline constexpr char MSG_BLANK[] = " ";
inline constexpr char MSG_PROGRESS[] = ".";
inline constexpr char MSG_OK[] = " OK";
inline constexpr char MSG_DATA_ERROR[] = " Data error!";
inline constexpr char MSG_FILE_EXISTS[] = "File already exists. ";
inline constexpr char MSG_CANT_OPEN_FILE[] = "Can't open file. ";
inline constexpr char MSG_UNSAFE_PATH[] = "Unsafe path. ";
inline constexpr char MSG_SKIPPED[] = "Skipped ";
inline constexpr char MSG_EXTRACTED[] = "Extracted ";
inline constexpr char MSG_FILES[] = " file(s)";
inline constexpr char MSG_FOUND_ERRORS[] = "Found error(s)!";
inline constexpr char MSG_CTL_BREAK[] = "Ctl Break!\n";

}  // namespace vez
