// vezpack extract: the entries of an archive (plain or behind a stub) written below a target
// directory with the results the stub gives on POSIX: the same names, directories, times and
// permission bits, the same refusal of unsafe names and the same policy for existing files.
// Unlike the stub it decodes and verifies each entry before anything of it is written, so that
// an entry that fails leaves nothing behind, and a file is written to a temporary file beside
// its name that takes the name only when it is complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "reader.h"

namespace vez::pack {

struct ExtractOptions {
    bool overwrite = false;          // -o: existing files are replaced (never read-only ones)
    bool skips_not_counted = false;  // -n: files skipped because they exist are no warning
};

struct ExtractStats {
    std::size_t files = 0;
    std::size_t directories = 0;
    std::uint64_t bytes = 0;  // of the files written
    std::size_t skipped = 0;  // entries left alone because their name exists
    std::size_t errors = 0;   // entries that failed: unsafe names, bad data, no way to write them
};

struct ExtractEvents {
    std::function<void(const std::string& path)> written;    // an entry done, by its path below the target
    std::function<void(std::uint64_t bytes_done)> progress;  // of the entries' uncompressed bytes
};

// The status a run with these results ends with (errors.h).
int extract_status(const ExtractStats& stats, const ExtractOptions& options);

// Every entry of reader below target, made when it is missing; the target as given is trusted
// (a link there is followed), but below it no link is followed: a directory on the way must be
// a plain directory, and a link of an entry's own name is an existing file, which -o replaces
// (the link, never what it points to). Each entry that fails is reported (errors.h: report)
// and counted, and the run goes on. Throws PackError when the target cannot be made or opened,
// or a file cannot be written (a full disk: the run ends there, as the stub's does).
ExtractStats extract_archive(const ArchiveReader& reader, const std::string& archive_name,
                             const std::filesystem::path& target, const ExtractOptions& options,
                             const ExtractEvents& events = {});

// A stored name the stub would not extract: absolute, with a drive or any ":", or with a ".."
// component ("\" and "/" both separate directories).
bool is_unsafe_name(const std::string& name);

}  // namespace vez::pack
