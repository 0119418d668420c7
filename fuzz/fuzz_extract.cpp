// Fuzz target: a whole run of the stub over an in-memory self-extracting file (a minimal ELF
// image followed by the input), once as a test run ("-t") and once without arguments, where
// the comment's built-in command line decides and files are "written" into memory. However a
// run ends, it must leave no output file open and no unfinished one behind (output_watch.h).
#include "fuzz_support.h"
#include "output_watch.h"
#include "platform/platform.h"

namespace {

struct Run {
    int argument_count;
    char** arguments;
    int status;
};

void run_stub(void* context) {
    Run* run = static_cast<Run*>(context);
    vez::sys_exit(vez::run(run->argument_count, run->arguments));
}

// An entry may claim gigabytes that decode from zero bits; each window of output polls the
// console once, so this bounds a run to a few megabytes of output.
constexpr unsigned POLL_BUDGET = 300;

int run_once(std::vector<char*> arguments) {
    vez::fuzz::reset_stub_state();
    vez::fuzz::watch_start();
    Run run{static_cast<int>(arguments.size()), arguments.data(), 0};
    int status = vez::memory_run(run_stub, &run, POLL_BUDGET);
    bool known = status == 0 || status == 1 || status == 2 || status == vez::MEMORY_RUN_CUT_OFF;
    if (!known) __builtin_trap();
    // A run cut off by the poll budget ends without its exit hooks: nothing to check.
    if (status != vez::MEMORY_RUN_CUT_OFF && !vez::fuzz::outputs_settled()) __builtin_trap();
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<uint8_t> file;
    file = vez::fuzz::elf_image();
    file.insert(file.end(), data, data + size);
    vez::memory_set_program(file.data(), file.size());

    static char program[] = "VEZSFX.EXE";
    static char test_switch[] = "-t";
    run_once({program, test_switch});
    run_once({program});
    return 0;
}
