// For in-process tests of the stub's readers: where reads of a file continue, as the stub's
// own sys_read calls have left it. The platform may read ahead into a buffer, so the
// descriptor's offset says nothing about what the stub has taken.
#pragma once

#include <algorithm>
#include <cstdint>

#include "archive_writer.h"
#include "platform/platform.h"

namespace vez::test {

// The offset in contents (the whole file behind handle) at which the next sys_read begins: the
// rest of the file is read and compared with the tail of contents, and the file is put back
// where it stood. A position past the end reads as the end (and is left there); -1 when the
// rest is no tail of contents.
inline std::int64_t read_position(int handle, const pack::Bytes& contents) {
    pack::Bytes rest;
    std::uint8_t chunk[4096];
    for (std::int32_t n; (n = sys_read(handle, chunk, sizeof chunk)) > 0;) rest.insert(rest.end(), chunk, chunk + n);
    if (rest.size() > contents.size() || !std::equal(rest.begin(), rest.end(), contents.end() - rest.size())) return -1;
    const std::size_t position = contents.size() - rest.size();
    if (sys_seek(handle, static_cast<std::uint32_t>(position), SEEK_FROM_START) != 0) return -1;
    return static_cast<std::int64_t>(position);
}

}  // namespace vez::test
