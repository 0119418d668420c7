// The sys_ operations of fuzz_extract: each handed to the in-memory host as forward.cpp does,
// while a record is kept of what a run does to its output files, so that the target can check
// how every end of a run leaves them.
#pragma once

namespace vez::fuzz {

// Forgets the record: call before each run.
void watch_start();
// True when the run ended through sys_exit, no output file is left open, and the files deleted
// after sys_exit are exactly the output files that were open for writing when it was called
// (the unfinished ones; a finished file is never deleted).
bool outputs_settled();

}  // namespace vez::fuzz
