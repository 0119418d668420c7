// The in-memory platform (memory.cpp), for fuzzing the stub inside one process: the program's
// own file is a byte array, output files swallow their bytes, the console goes nowhere, and
// sys_exit returns to memory_run instead of ending the process. The stub holds no objects
// with destructors, so leaving its procedures by a long jump loses nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vez {

constexpr char MEMORY_PROGRAM_PATH[] = "VEZSFX.EXE";
// memory_run's result when the run made more console polls than its budget allows (an entry
// whose size claims gigabytes decodes zero bits for ever): the run was cut off there.
constexpr int MEMORY_RUN_CUT_OFF = -2;
// memory_run's result when body returned without calling sys_exit.
constexpr int MEMORY_RUN_RETURNED = -1;

// The bytes that sys_open_read of MEMORY_PROGRAM_PATH delivers; they must outlive the run.
void memory_set_program(const uint8_t* bytes, size_t size);
// Calls body(context) with fresh platform state (no exit hooks, no break handler, no open
// files) and at most poll_budget console polls; returns the status handed to sys_exit.
int memory_run(void (*body)(void*), void* context, unsigned poll_budget);
// Bytes written to output files during the last run.
uint64_t memory_output_bytes();

}  // namespace vez
