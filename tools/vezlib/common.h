// What every part of the writer library speaks in: a run of bytes, and the error of a file or
// a stream that breaks the format.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace vez::pack {

using Bytes = std::vector<std::uint8_t>;

// An archive, a header or compressed data that is not well-formed.
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace vez::pack
