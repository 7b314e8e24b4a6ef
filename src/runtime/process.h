// The process's streams, its end, and its abort.
#pragma once

#include <string_view>

#include "runtime/object.h"

namespace rt {

// Replaces each of standard input, output and error that is missing with one
// on the null device. If the null device cannot be opened, the stream stays
// missing and a later write to it fails.
void replace_missing_streams();

// Writes all of `bytes` to `fd` before it returns: a short write continues
// with the rest; a write interrupted before it wrote anything handles the
// arrived signals and fails if that raises (the interrupt), else it is
// retried; a stream that would block is waited for. Any other failure raises
// the write error.
Status write_all(ThreadState& ts, int fd, std::string_view bytes);
// For reports on standard error, which has nowhere to raise its failure:
// true when all was written. It writes whole and waits for room as
// `write_all` does, but an interrupt that arrives while it waits ends it
// (false) and is taken; another signal does not.
bool write_best_effort(int fd, std::string_view bytes);

// The exit routine: flushes standard output and error, and ends the process
// with `status`. The runtime hands its output to the system as it writes it,
// so this flushes the C streams and closes standard output; when either
// fails, a status of 0 becomes 1, with a line on standard error that names
// the system's error.
[[noreturn]] void exit_process(int status);
// The status a process that ends now should end with: `status`, or in a
// sanitizer build `leak_status` when the leak checker finds memory nobody
// can reach any more (it reports it on standard error). Every normal end
// and every end through the error report passes through here.
inline constexpr int leak_status = 23;
[[nodiscard]] int status_after_leak_check(int status);
// Ends the process through the abort signal; output already written stays.
[[noreturn]] void abort_process();

}  // namespace rt
