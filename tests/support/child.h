// Runs a piece of test code, or a whole executable, in a forked child and collects what it wrote on
// fd 1 and fd 2 and how it ended. Outcomes that are an exit status or an abort are tested this way,
// since much of the runtime's state is process-wide and set once.
//
// Invariant: the parent reads both pipes to their end before it reaps the child, so a child that
// writes a lot to either stream never blocks on a full pipe.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace test {

struct ChildResult {
  int exit_status = -1;  // when it exited
  int signal = 0;        // when a signal ended it (SIGABRT for an abort)
  std::string out, err;  // all it wrote on fd 1 and fd 2

  bool exited() const { return exit_status >= 0; }
  bool killed_by(int sig) const { return signal == sig; }
};

// Shows how the child ended and what it wrote, for failure messages: `EXPECT_EQ(...) << result`.
std::ostream& operator<<(std::ostream& os, const ChildResult& result);

// What the child starts without, or with in place of the pipe. A closed fd is closed after the pipes
// are in place, so the child really starts without it.
struct ChildOptions {
  bool close_stdin = false, close_stdout = false, close_stderr = false;
  const char* stdout_path = nullptr;  // opened for writing (created if need be) as fd 1
};

// Runs `body` in a forked child whose fd 1 and fd 2 are pipes read by the parent. When `body`
// returns, the child flushes the C streams and ends with _exit(0); it may also end itself. A child
// that cannot be set up ends with status 127 and says why on fd 2.
ChildResult run_in_child(const std::function<void()>& body, ChildOptions options = {});

// Runs `body` in a child as a part of the current test: assertions that fail inside it end the child
// with status 1, and the test fails unless the child ends with status 0. Returns how it ended.
ChildResult expect_passes_in_child(const std::function<void()>& body, ChildOptions options = {});

// Runs the executable argv[0] with arguments argv the same way, with the given environment ("NAME=value"
// entries; empty by default). A program that cannot be started ends with status 127.
ChildResult run_program(const std::vector<std::string>& argv, ChildOptions options = {},
                        const std::vector<std::string>& environment = {});

// Fills a pipe to its last byte, so that the next write waits before it writes anything; returns what
// it wrote.
std::string fill_pipe(int write_end);
// Reads `fd` to its end.
std::string read_to_end(int fd);

}  // namespace test
