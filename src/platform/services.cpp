// What every platform shares behind the sys_ operations: the exit hooks, the break request
// and its handler. A platform's break catcher (a signal handler, an interrupt handler) only
// calls note_break; the handler runs on the program's thread at the next console poll.
#include "platform/host.h"

namespace vez::host {

namespace {

ExitHook exit_hooks[MAX_EXIT_HOOKS];
uint8_t exit_hook_count;
BreakHandler break_handler;
volatile uint8_t break_requested;

}  // namespace

void note_break() { break_requested = 1; }

void set_break_handler(BreakHandler handler) {
    break_handler = handler;
    catch_break();
}

// One break request leads to one call of the handler; a second Ctrl-C while the handler
// runs (it prints, and so polls) is not acted on again.
void poll_console() {
    poll_keyboard();
    if (break_requested == 0 || break_handler == nullptr) return;
    BreakHandler handler = break_handler;
    break_handler = nullptr;
    break_requested = 0;
    handler();
}

int add_exit_hook(ExitHook hook) {
    if (exit_hook_count >= MAX_EXIT_HOOKS) return 1;
    exit_hooks[exit_hook_count++] = hook;
    return 0;
}

void exit_run(int status) {
    while (exit_hook_count > 0) exit_hooks[--exit_hook_count]();
    end_process(status);
}

void reset_services() {
    exit_hook_count = 0;
    break_handler = nullptr;
    break_requested = 0;
}

}  // namespace vez::host
