/*
 * Builds vezpack's "NAME: reason" messages, throws them as PackError, or prints them on standard
 * error.
 */
#include "errors.h"

#include <cstdio>
#include <cstring>

#include "progress.h"

namespace vez::pack {

std::string problem(const std::string& name, const std::string& reason) { return name + ": " + reason; }

std::string system_reason(const std::string& what, int error) { return what + ": " + std::strerror(error); }

std::string system_problem(const std::string& name, const std::string& what, int error) {
    return problem(name, system_reason(what, error));
}

void fail(const std::string& name, const std::string& reason) { throw PackError(problem(name, reason)); }

void fail_system(const std::string& name, const std::string& what, int error) {
    throw PackError(system_problem(name, what, error));
}

void report(const std::string& message) {
    clear_progress_line();
    // Standard output is flushed first so that anything still buffered there comes out before this
    // message.
    std::fflush(stdout);
    std::fprintf(stderr, "vezpack: %s\n", message.c_str());
}

}  // namespace vez::pack
