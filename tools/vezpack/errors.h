// vezpack's messages have one form, "vezpack: NAME: reason": NAME is the file, the entry or the
// option concerned, and where a system call failed the reason ends with the system's own words
// for it. Warnings (an input left out, a file skipped) take the same form.
#pragma once

#include <string>

#include "packer.h"

namespace vez::pack {

// The exit statuses: all well; some inputs left out or existing files skipped (warnings); an
// error (nothing written for it).
inline constexpr int STATUS_OK = 0;
inline constexpr int STATUS_WARNING = 1;
inline constexpr int STATUS_ERROR = 2;

// "NAME: reason".
std::string problem(const std::string& name, const std::string& reason);
// "what: the system's reason for error" (an errno value).
std::string system_reason(const std::string& what, int error);
// "NAME: what: the system's reason for error".
std::string system_problem(const std::string& name, const std::string& what, int error);

// A PackError of those forms.
[[noreturn]] void fail(const std::string& name, const std::string& reason);
[[noreturn]] void fail_system(const std::string& name, const std::string& what, int error);

// "vezpack: message" on standard error, on a line of its own (a progress line is cleared first).
void report(const std::string& message);

}  // namespace vez::pack
