// Runs the built program as a user would and checks its output and its exit status, with the standard
// streams missing or failing, and with arguments and environment that it must ignore.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child.h"

namespace {

constexpr const char* app_path = APP_EXECUTABLE_PATH;
constexpr const char* expected_output = "Start app\nResult: 7\nHEHEHEH\n";

TEST(EndToEnd, NormalRunWritesThreeLinesAndExitsZero) {
  test::ChildResult r = test::run_program({app_path});
  EXPECT_EQ(r.exit_status, 0) << r;
  EXPECT_EQ(r.out, expected_output);
  EXPECT_EQ(r.err, "");
}

struct MissingStreamCase {
  const char* name;
  test::ChildOptions options;
  const char* expected_out;
};

class EndToEndMissingStream : public ::testing::TestWithParam<MissingStreamCase> {};

TEST_P(EndToEndMissingStream, RunsToTheEndWithStatusZero) {
  const MissingStreamCase& c = GetParam();
  test::ChildResult r = test::run_program({app_path}, c.options);
  EXPECT_EQ(r.exit_status, 0) << r;
  EXPECT_EQ(r.out, c.expected_out);
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, EndToEndMissingStream,
    ::testing::Values(MissingStreamCase{"NoStdin", {.close_stdin = true}, expected_output},
                      // The lines go to the null device: nothing reaches the pipe, and that is no failure.
                      MissingStreamCase{"NoStdout", {.close_stdout = true}, ""},
                      MissingStreamCase{"NoStderr", {.close_stderr = true}, expected_output}),
    [](const ::testing::TestParamInfo<MissingStreamCase>& info) { return std::string(info.param.name); });

TEST(EndToEnd, FullStdoutEndsWithStatusOneAndAReport) {
  test::ChildResult r = test::run_program({app_path}, {.stdout_path = "/dev/full"});
  EXPECT_EQ(r.exit_status, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err, "");
}

TEST(EndToEnd, ArgumentsAndEnvironmentChangeNothing) {
  test::ChildResult r = test::run_program(
      {app_path, "--help", "-v", "input.txt", "", "--output=/tmp/x", "5"}, {},
      {"HOME=/nonexistent", "LANG=xx_XX.bogus", "LC_ALL=C", "PATH=", "APP_DEBUG=1", "TERM=dumb"});
  EXPECT_EQ(r.exit_status, 0) << r;
  EXPECT_EQ(r.out, expected_output);
  EXPECT_EQ(r.err, "");
}

}  // namespace
