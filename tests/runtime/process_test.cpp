// The exit routine: output lost at the end is never reported as success.
#include "runtime/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "runtime/sanitizer.h"
#include "support/child.h"

namespace {

struct ExitCase {
  const char* label;
  bool leave_unflushed_output;  // on a C stream whose device is full
  int status;                   // given to the exit routine
  int expected_status;
  bool expect_line;
};

class RuntimeProcessExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(RuntimeProcessExit, TurnsLostOutputIntoStatusOne) {
  const ExitCase& c = GetParam();
  test::ChildOptions options;
  options.stdout_path = "/dev/full";
  test::ChildResult r = test::run_in_child(
      [&] {
        if (c.leave_unflushed_output) std::fputs("buffered, never to be written\n", stdout);
        rt::exit_process(c.status);
      },
      options);
  EXPECT_EQ(r.exit_status, c.expected_status) << r;
  // The line names the system's error: the device is full.
  EXPECT_EQ(r.err, c.expect_line ? "error: standard output could not be flushed at the end: " +
                                       std::string(std::strerror(ENOSPC)) + "\n"
                                 : "")
      << r;
}

INSTANTIATE_TEST_SUITE_P(RuntimeProcess, RuntimeProcessExit,
                         ::testing::Values(ExitCase{"LostOutputAfterACleanRun", true, 0, 1, true},
                                           ExitCase{"NothingLost", false, 0, 0, false},
                                           ExitCase{"AFailedRunStaysAtOne", true, 1, 1, false}),
                         [](const auto& info) { return std::string(info.param.label); });

void* volatile leaked_block = nullptr;

// In the sanitizer build, memory that nobody can reach any more when the process ends fails the run,
// whether it ends well or through the error report.
TEST(RuntimeProcessExit, ALeakAtTheEndFailsTheRunInTheSanitizerBuild) {
  if (!RT_ADDRESS_SANITIZER) GTEST_SKIP() << "only the sanitizer build checks for leaks";
  for (int status : {0, 1}) {
    test::ChildResult r = test::run_in_child([status] {
      // Lost on purpose on a thread of its own, whose stack and registers are gone when the check
      // runs, so that no stale copy of the pointer can make the block look reachable.
      std::thread([] {
        leaked_block = std::malloc(48);
        leaked_block = nullptr;
      }).join();
      rt::exit_process(status);
    });
    EXPECT_EQ(r.exit_status, rt::leak_status) << r;
    EXPECT_NE(r.err.find("detected memory leaks"), std::string::npos) << r;
  }
}

}  // namespace
