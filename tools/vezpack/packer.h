// The packer's core: what goes into an archive (inputs walked, checked and sorted) and the
// archive written from them to an output that is either complete or not there at all.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "archive_writer.h"

namespace vez::pack {

// A problem with the user's input or the run: reported as it is, with status 2.
class PackError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The sequence records number entries in 32 bits: the count in the main header says how many.
inline constexpr std::size_t MAX_ENTRIES = 0xFFFFFFFFu;
// An archive comment that starts with this carries a command line the stub takes when it is
// run without arguments, at most 80 bytes long.
inline constexpr std::string_view BUILTIN_COMMAND_PREFIX = "))";
inline constexpr std::size_t MAX_BUILTIN_COMMAND = 80;

// A path to pack and the root it is taken relative to (its stored name is the path itself).
struct InputSpec {
    std::filesystem::path root;
    std::string path;  // relative to root; "." or "" for everything in root
};

// One entry to be: its stored name uses "/" between directories. Its file is the name below
// the root it was found in (Collected::source). A million entries are held at once: an item
// keeps its name and what its header needs, nothing more.
struct Item {
    std::string name;
    UnixMetadata unix_metadata;  // permission bits and exact time, for the Unix record
    std::uint64_t size = 0;
    std::uint32_t timestamp = DOS_EPOCH;
    std::uint32_t root = 0;  // Collected::roots
    std::uint16_t access_mode = ATTRIBUTE_ARCHIVE;
    bool directory = false;
    // Read later, the file is opened without following a link unless a link was listed (and
    // must still be the regular file it was: its size and modification time).
    bool via_link = false;
};

// Why a stored name cannot be stored, or "" when it can: empty, absolute, "." or ".."
// components, "\" or ":" (which the extractor reads as separators or a drive), 512 bytes or
// more.
std::string name_problem(const std::string& name);

// The DOS attribute bits of a file with these permission bits: read-only when no one may
// write it, else the archive bit.
std::uint16_t attributes_of(std::filesystem::perms permissions);

struct Collected {
    std::vector<Item> items;                   // sorted by name, bytewise
    std::vector<std::string> skipped;          // messages for inputs left out (unreadable, special)
    std::vector<std::filesystem::path> roots;  // the roots of the inputs, one per InputSpec

    // The file an item is read from.
    std::filesystem::path source(const Item& item) const { return roots[item.root] / item.name; }
};

// Walks the inputs (directories recursively, not following links to directories) and sorts
// the result. Throws PackError on more than 4294967295 entries, on a name given twice from
// different files, and, unless keep_going, on a name that cannot be stored, a missing or
// unreadable input, a directory that cannot be read or searched and a file of 4 GiB or more;
// under keep_going those go to skipped. The file exclude (the archive being replaced) is left
// out.
Collected collect(const std::vector<InputSpec>& inputs, bool keep_going, const std::filesystem::path& exclude = {});

// The archive comment that carries a built-in command line ahead of the comment text. The
// command is checked as the extractor will judge it (switches -o -t -n -* in either case, at
// most one target directory ending in "/", "\" or ":", at most 80 bytes, no "}"); it throws
// PackError when it would be refused. With comment text, the command is padded with blanks to
// 80 bytes and followed by a line feed, so the text is printed as it is.
std::string builtin_comment(const std::string& command, const std::string& comment);

// A file the user names, opened for reading without waiting on a FIFO or a device: it must be
// a regular file (info is its status). Links are followed unless follow_links is false. The
// descriptor stays non-blocking, which a regular file reads alike with. Throws PackError
// "PATH: reason".
int open_regular(const std::filesystem::path& path, struct stat& info, bool follow_links = true);

// At most limit bytes of a regular file (open_regular); too_long, when given, tells whether
// there was more.
Bytes read_regular(const std::filesystem::path& path, std::uint64_t limit, bool* too_long = nullptr);

// A regular file mapped into memory for reading, as large as it was when opened: its pages are
// the file's, read as they are touched, so that an archive of any size is walked without
// being copied. A file cut short while mapped ends the run with a message (SIGBUS).
class MappedFile {
public:
    explicit MappedFile(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Whether the output may be written: "-" (standard output, unless it is a terminal), a name
// that does not exist, or a regular file that holds an archive of ours (found by the reader
// as a self-extracting file's stub finds it); any other regular file only with force. Anything
// but a regular file (a device, a FIFO, a directory, a symbolic link) is refused. Throws
// PackError "NAME: reason".
void check_output(const std::filesystem::path& destination, bool force);

struct PackOptions {
    std::uint8_t method = METHOD_COMPRESSED;
    int level = 6;
    unsigned threads = 0;  // compressing threads; 0: one per processor (the bytes never depend on it)
    bool path_slash = false;
    bool keep_going = false;
    bool unix_metadata = true;       // a Unix record (permission bits, UTC time) for every entry
    std::string comment;             // the whole archive comment, built-in command line included
    std::vector<std::uint8_t> stub;  // empty: a plain archive
};

struct PackStats {
    std::size_t files = 0;
    std::size_t directories = 0;
    std::uint64_t input_bytes = 0;
    std::uint64_t data_bytes = 0;      // the entries' data as stored (the ratio is of these to input_bytes)
    std::uint64_t output_bytes = 0;    // the whole output file
    std::vector<std::string> skipped;  // files that could not be read (keep_going)
};

// Called after each item with the items done and their bytes, and within a large file with the
// same count of items and the bytes done so far.
using Progress = std::function<void(std::size_t items_done, std::uint64_t bytes_done)>;

// Writes the archive (behind the stub, if any) to destination through a temporary file in
// the same directory, renamed into place only when everything was written; on any failure
// the temporary file is removed and PackError thrown, and destination is left as it was.
// Destination "-" is standard output, written as it goes: a file left out there (keep_going)
// after the main header counted it is an error, unless standard output can seek.
// Each file is read to its size at listing: one that changed since (grew, shrank, was
// replaced) is an error, or left out under keep_going.
PackStats pack(const Collected& collected, const std::filesystem::path& destination, const PackOptions& options,
               const Progress& progress = {});

// The stub's image from a program file: the bytes up to its image end, where the stub starts
// looking for its archive (reader.h: image_end, archive_search); an existing self-extracting
// file gives its stub back. Throws PackError for a file that is no stub, and for a stub that
// could find no archive placed there (an MZ page count of 0, say).
std::vector<std::uint8_t> stub_image(const std::vector<std::uint8_t>& program);

}  // namespace vez::pack
