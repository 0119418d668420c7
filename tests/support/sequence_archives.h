// Archives whose entries are numbered by sequence records (the main header counts them, each
// file header carries its index), intact and damaged so that entries would go missing, with
// what a native stub prints and what the tools' reader reports: run by the POSIX end-to-end
// tests and by the tools' reader tests.
#pragma once

#include <string>
#include <vector>

#include "archive_writer.h"

namespace vez::test {

struct SequenceArchive {
    const char* name;
    pack::Bytes archive;
    std::vector<std::string> extracted;  // the entries a native stub extracts, in order
    std::string output;                  // what it prints after its "Processing archive: " line
    std::string reader_error;            // part of the tools' reader's error; empty when it reads the archive
};

// The entries: E.TXT (empty), the directory D, F.TXT ("ff"); the comment "C\n". A damaged
// archive ends the native stub's run with "Bad archive header" and status 2.
std::vector<SequenceArchive> sequence_archives();

}  // namespace vez::test
