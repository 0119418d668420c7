// Small edits of archive bytes that the platform end-to-end tests (DOS, Windows) share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "archive_writer.h"
#include "sfx_run.h"

namespace vez::test {

// Two small stored files, A.TXT and B.TXT, behind the given comment.
inline pack::Bytes two_files(const std::string& comment = {}) {
    pack::ArchiveWriter writer(comment);
    writer.add_file("A.TXT", bytes_of("new a"));
    writer.add_file("B.TXT", bytes_of("new b"));
    return writer.finish();
}

inline pack::Bytes flipped(pack::Bytes bytes, std::size_t at) {
    bytes.at(at) ^= 0x20;
    return bytes;
}

inline std::size_t offset_of(const pack::Bytes& bytes, const std::string& text) {
    auto at = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
    if (at == bytes.end()) throw std::logic_error("\"" + text.substr(0, 10) + "\" not in the archive");
    return static_cast<std::size_t>(at - bytes.begin());
}

inline pack::Bytes cut(pack::Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

}  // namespace vez::test
