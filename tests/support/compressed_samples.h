// Compressed samples shared by the end-to-end tests of the POSIX and the DOS stub: data of
// several kinds, and token streams written in every rare form of the block format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "encoder.h"

namespace vez::test {

inline constexpr std::size_t WINDOW = 26624;

pack::Bytes random_bytes(std::size_t size, std::uint32_t seed);
// Words from a small vocabulary with line breaks: compresses like ordinary prose.
pack::Bytes text_bytes(std::size_t size, std::uint32_t seed);
// Structured binary: little-endian records with counters, flags and some noise.
pack::Bytes binary_bytes(std::size_t size, std::uint32_t seed);
// Twenty byte values far apart, about equally frequent: symbol lengths of 4 and 5 bits with
// long runs of unused symbols between them.
pack::Bytes sparse_bytes(std::size_t size, std::uint32_t seed);

pack::Header compressed_header(const std::string& name, const pack::Bytes& data, const pack::Bytes& packed);

struct Entry {
    std::string name;
    pack::Bytes data;
};

// Token streams written block by block with chosen forms, each checked to have really taken
// the form it is about.
struct FormCase {
    std::string name;
    std::function<void(pack::BitWriter&, std::vector<pack::Token>&)> write;  // appends blocks and their tokens
};

const std::vector<FormCase>& form_cases();

// One compressed entry for each rare form, and for matches at the window's edges, added to
// writer and to entries (names of at most 8 letters).
void add_rare_forms(pack::ArchiveWriter& writer, std::vector<Entry>& entries);

}  // namespace vez::test
