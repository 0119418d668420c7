// Archives with damaged or cut headers, each with what the stub prints after its "Processing
// archive: " line: run by the POSIX end-to-end tests and, through DOSBox, by the DOS ones.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "archive_writer.h"

namespace vez::test {

struct DamagedArchive {
    const char* name;
    pack::Bytes behind_stub;
    std::string output;  // after the "Processing archive: " line
    std::vector<std::string> args = {};
};

// The run ends with status 0 when output ends with the summary, with 2 otherwise.
std::vector<DamagedArchive> damaged_archives();

pack::Bytes concat(std::initializer_list<pack::Bytes> parts);

}  // namespace vez::test
