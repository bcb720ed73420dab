// Runs a helper program to its end: by absolute path, with the process environment, a given
// standard input, and its standard output and error captured up to a bound. The updater's
// package installation and password dialogs and the window's check of WebKit's sandbox use
// it; the local services and the installer script have runners of their own (they need a
// parent-death signal and a working directory).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace pelk {

// At most this much of a helper's standard output or error is kept; the rest is read and
// dropped, so the helper never blocks on a full pipe.
inline constexpr size_t kMaxCapturedBytes = 64 * 1024;

// Runs argv[0] (an absolute path) with those arguments; answers the exit status (128 plus
// the signal for one a signal ended), or an error when it could not be started. stdout_text
// and stderr_text, when given, receive the child's standard output and error (each up to
// kMaxCapturedBytes, wiped from the read buffer: a dialog's output may be a password); a
// stream not captured is this program's own. The call ends when the helper exits, with what
// its streams hold then: descendants that inherited them are not waited for. With a time
// limit, a helper still running then is killed and reaped, and the answer is a timed-out
// error.
Result<int> run_program(const std::vector<std::string>& argv, std::string_view stdin_text, std::string* stdout_text,
                        std::string* stderr_text = nullptr,
                        std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

}  // namespace pelk
