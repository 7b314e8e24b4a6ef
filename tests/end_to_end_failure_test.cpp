// Runs of the real executable that fail from outside: a full device, a broken pipe, write errors and an
// interrupt injected by a system-call tracer, a missing standard error, and an executable whose directory
// cannot be made. Each checks the exit status (or the abort), what stayed written, and the report.
//
// The tracer tests need `strace` and the right to trace a child; without either they are skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/scratch_directory.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string app_path = fs::canonical(APP_EXECUTABLE_PATH).string();
const std::string app_directory = fs::path(app_path).parent_path().string();
constexpr const char* strace_path = "/usr/bin/strace";

struct Entry {
  const char* name;
  const char* file;
  int step;
};

// The report's lines up to the last one, which names the error: one per trace entry, newest first.
std::string trace_lines(const std::vector<Entry>& entries) {
  std::string s = "error trace, newest entry first:\n";
  for (const Entry& e : entries) {
    s += std::string("  ") + e.name + " in " + app_directory + "/" + e.file + ", step " +
         std::to_string(e.step) + "\n";
  }
  return s;
}

// Splits a report into its trace lines and its last line (the kind and the message).
struct Report {
  std::string trace, error;
};
Report split_report(const std::string& err) {
  std::string body = err;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  std::size_t last = body.rfind('\n');
  if (last == std::string::npos) return {"", body};
  return {body.substr(0, last + 1), body.substr(last + 1)};
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::string contents_of(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Why the tracer tests cannot run here: no tracer, or no right to trace a child. Empty when they can.
std::string tracer_missing() {
  if (::access(strace_path, X_OK) != 0) return "strace is not installed";
  test::ChildResult probe = test::run_program({strace_path, "-o", "/dev/null", "/bin/true"});
  if (probe.exit_status != 0) return "strace cannot trace a child here: " + probe.err;
  return "";
}

// The command line of the program under the tracer, with a tracer rule; the tracer's own log goes to
// `log` (default: none). The tracer acts only on the calls it traces, so `calls` names those of the rule.
std::vector<std::string> traced(const std::string& rule, const std::string& log = "/dev/null",
                                const std::string& calls = "write,openat") {
  return {strace_path, "-o", log, "-e", "trace=" + calls, "-e", rule, app_path};
}

test::ChildResult traced_run(const std::string& rule, test::ChildOptions options = {},
                             const std::string& log = "/dev/null") {
  return test::run_program(traced(rule, log), options);
}

// Replaces the child with `argv`, started with no environment.
[[noreturn]] void exec_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* envp[] = {nullptr};
  ::execve(args[0], args.data(), envp);
  _exit(126);
}
[[noreturn]] void exec_app() { exec_program({app_path}); }

using test::ScratchDirectory;

TEST(TraceEndToEnd, AFullDeviceFailsTheFirstLineAtMainStep5) {
  test::ChildResult r = test::run_program({app_path}, {.stdout_path = "/dev/full"});
  EXPECT_EQ(r.exit_status, 1) << r;
  EXPECT_EQ(r.out, "");
  Report report = split_report(r.err);
  EXPECT_EQ(report.trace, trace_lines({{"<module>", "main", 11}, {"main", "main", 5}})) << r;
  EXPECT_TRUE(starts_with(report.error, "write error: ")) << r;
}

// Nobody reads standard output: the write fails like any other, it does not end the run by a signal.
TEST(TraceEndToEnd, ABrokenPipeFailsTheFirstLineWithStatusOne) {
  test::ChildResult r = test::run_in_child([] {
    int fds[2];
    if (::pipe(fds) != 0) _exit(125);
    ::close(fds[0]);
    ::dup2(fds[1], 1);
    ::close(fds[1]);
    exec_app();
  });
  EXPECT_EQ(r.exit_status, 1) << r;
  Report report = split_report(r.err);
  EXPECT_EQ(report.trace, trace_lines({{"<module>", "main", 11}, {"main", "main", 5}})) << r;
  EXPECT_TRUE(starts_with(report.error, "write error: ")) << r;
}

// Standard output is a file at its size limit: what the system lets through stays written, and the write
// of the rest fails with the system's error instead of ending the run by a signal.
TEST(TraceEndToEnd, AFileAtItsSizeLimitFailsTheFirstLineWithTheSystemsError) {
  ScratchDirectory scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::string out = scratch.path() + "/out";
  test::ChildResult r = test::run_in_child(
      [] {
        rlimit limit;
        if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
        limit.rlim_cur = 5;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
        ::signal(SIGXFSZ, SIG_DFL);  // as a shell leaves it, whatever the test runner did
        exec_app();
      },
      {.stdout_path = out.c_str()});
  EXPECT_EQ(r.exit_status, 1) << r;
  EXPECT_EQ(contents_of(out), "Start");
  Report report = split_report(r.err);
  EXPECT_EQ(report.trace, trace_lines({{"<module>", "main", 11}, {"main", "main", 5}})) << r;
  EXPECT_EQ(report.error,
            "write error: cannot write to standard output: " + std::string(std::strerror(EFBIG)))
      << r;
}

// --- a standard stream that is a full pipe -----------------------------------------------------------

// The state letter of process `pid` ('S': it sleeps, here waiting on a stream) once it runs the program,
// or 0 while it is still the test's child before its exec.
char run_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t name = stat.find(" (app) ");
  return name == std::string::npos ? 0 : stat[name + 7];
}

// A run whose standard output or error is a pipe that a slow reader has left full. Once the run waits on
// it, the test interrupts it as the terminal would, reads the pipe, or both; a run that the interrupt
// cannot end is killed after a while.
struct FullPipeCase {
  const char* name;
  int stream;               // 1 or 2; with 2, standard output is a full device, so the run fails and reports
  bool non_blocking;        // the pipe was left non-blocking by whoever started the run
  bool interrupt_ignored;   // at start, as in a background job or under `nohup`
  bool interrupt;           // sent once the run waits
  bool read_while_running;  // else nobody reads the pipe until the run has ended
  int status;
  std::string out, err;  // after the filler, on the full stream
};
void PrintTo(const FullPipeCase& c, std::ostream* os) { *os << c.name; }

test::ChildResult run_with_a_full_pipe(const FullPipeCase& c, std::string& filler) {
  int full[2], ended[2];
  if (::pipe2(full, O_CLOEXEC) != 0 || ::pipe2(ended, O_CLOEXEC) != 0) return {};
  filler = test::fill_pipe(full[1]);
  std::string on_pipe;
  std::thread watcher([&] {
    pid_t pid = 0;
    pollfd started = {ended[0], POLLIN, 0};
    if (::poll(&started, 1, 10'000) != 1 || ::read(ended[0], &pid, sizeof pid) != sizeof pid) return;
    ::close(ended[1]);  // the run's own copy closes when it ends
    ::close(full[1]);
    pollfd run_ended = {ended[0], POLLIN, 0};
    while (run_state(pid) != 'S' && ::poll(&run_ended, 1, 0) == 0) std::this_thread::sleep_for(1ms);
    if (c.interrupt) ::kill(pid, SIGINT);
    if (c.read_while_running) on_pipe = test::read_to_end(full[0]);
    if (::poll(&run_ended, 1, 10'000) == 0) ::kill(pid, SIGKILL);  // it could not be ended
    on_pipe += test::read_to_end(full[0]);
    ::close(full[0]);
    ::close(ended[0]);
  });
  test::ChildResult r = test::run_in_child(
      [&] {
        ::signal(SIGINT, c.interrupt_ignored ? SIG_IGN : SIG_DFL);
        if (::dup2(full[1], c.stream) < 0) _exit(125);
        if (c.non_blocking) ::fcntl(c.stream, F_SETFL, ::fcntl(c.stream, F_GETFL) | O_NONBLOCK);
        pid_t self = ::getpid();
        if (::write(ended[1], &self, sizeof self) != sizeof self) _exit(125);
        ::fcntl(ended[1], F_SETFD, 0);  // kept open by the run, so its end shows on the other side
        exec_app();
      },
      {.stdout_path = c.stream == 2 ? "/dev/full" : nullptr});
  watcher.join();
  (c.stream == 1 ? r.out : r.err) = on_pipe;
  return r;
}

class TraceEndToEndFullPipe : public ::testing::TestWithParam<FullPipeCase> {};

TEST_P(TraceEndToEndFullPipe, EndsAsItShould) {
  const FullPipeCase& c = GetParam();
  std::string filler;
  test::ChildResult r = run_with_a_full_pipe(c, filler);
  ASSERT_FALSE(filler.empty()) << "no pipe could be made and filled";
  std::string& full = c.stream == 1 ? r.out : r.err;
  ASSERT_TRUE(full.starts_with(filler)) << "the pipe lost bytes of the filler";
  full.erase(0, filler.size());
  EXPECT_EQ(r.exit_status, c.status) << r;
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

const std::string write_error_at_the_start =
    trace_lines({{"<module>", "main", 11}, {"main", "main", 5}}) +
    "write error: cannot write to standard output: " + std::strerror(ENOSPC) + "\n";

INSTANTIATE_TEST_SUITE_P(
    Trace, TraceEndToEndFullPipe,
    ::testing::Values(
        // The interrupt was ignored at start, so it stays ignored: the run goes on once there is room.
        FullPipeCase{"IgnoredInterruptWhileOutputWaits", 1, false, true, true, true, 0,
                     "Start app\nResult: 7\nHEHEHEH\n", ""},
        // Standard error is non-blocking and full for a moment: the report waits for room.
        FullPipeCase{"ReportWaitsOnANonBlockingStream", 2, true, false, false, true, 1, "",
                     write_error_at_the_start},
        // Nobody reads standard error: the interrupt ends the report that waits, and with it the run.
        FullPipeCase{"InterruptEndsAReportThatWaits", 2, false, false, true, false, 1, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct InjectedWriteCase {
  const char* name;
  int write;  // the write that fails, counted from 1
  const char* out;
  std::vector<Entry> trace;
};
// Failure messages show a case by its name.
void PrintTo(const InjectedWriteCase& c, std::ostream* os) { *os << c.name; }

class TraceEndToEndInjectedWriteError : public ::testing::TestWithParam<InjectedWriteCase> {};

TEST_P(TraceEndToEndInjectedWriteError, KeepsTheLinesBeforeAndReportsTheTraceNewestFirst) {
  if (std::string why = tracer_missing(); !why.empty()) GTEST_SKIP() << why;
  const InjectedWriteCase& c = GetParam();
  test::ChildResult r = traced_run("inject=write:error=EIO:when=" + std::to_string(c.write));
  EXPECT_EQ(r.exit_status, 1) << r;
  EXPECT_EQ(r.out, c.out);
  Report report = split_report(r.err);
  EXPECT_EQ(report.trace, trace_lines(c.trace)) << r;
  EXPECT_TRUE(starts_with(report.error, "write error: ")) << r;
}

INSTANTIATE_TEST_SUITE_P(
    Trace, TraceEndToEndInjectedWriteError,
    ::testing::Values(
        InjectedWriteCase{"StartLine", 1, "", {{"<module>", "main", 11}, {"main", "main", 5}}},
        InjectedWriteCase{"ResultLine", 2, "Start app\n", {{"<module>", "main", 11}, {"main", "main", 7}}},
        InjectedWriteCase{"HelperLine",
                          3,
                          "Start app\nResult: 7\n",
                          {{"<module>", "main", 11}, {"main", "main", 8}, {"helper", "utils", 3}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The interrupt arrives as "Start app" is written; secret_function's first between-pass check takes it.
TEST(TraceEndToEnd, AnInterruptDuringTheRunLeavesSecretFunctionAtStep4) {
  if (std::string why = tracer_missing(); !why.empty()) GTEST_SKIP() << why;
  test::ChildResult r = traced_run("inject=write:signal=INT:when=1");
  EXPECT_EQ(r.exit_status, 1) << r;
  EXPECT_EQ(r.out, "Start app\n");
  Report report = split_report(r.err);
  EXPECT_EQ(
      report.trace,
      trace_lines({{"<module>", "main", 11}, {"main", "main", 6}, {"secret_function", "secret_logic", 4}}))
      << r;
  EXPECT_TRUE(starts_with(report.error, "interrupt")) << r;
}

// A run started with the interrupt ignored (a background job, `nohup`) goes on ignoring it: the same
// interrupt as above changes nothing.
TEST(TraceEndToEnd, ARunStartedWithTheInterruptIgnoredRunsToItsEnd) {
  if (std::string why = tracer_missing(); !why.empty()) GTEST_SKIP() << why;
  test::ChildResult r = test::run_in_child([] {
    ::signal(SIGINT, SIG_IGN);  // kept across exec, by the tracer and by the program it starts
    exec_program(traced("inject=write:signal=INT:when=1"));
  });
  EXPECT_EQ(r.exit_status, 0) << r;
  EXPECT_EQ(r.out, "Start app\nResult: 7\nHEHEHEH\n");
  EXPECT_EQ(r.err, "") << r;
}

TEST(TraceEndToEnd, WithStandardErrorMissingAFailedRunStillEndsWithStatusOne) {
  test::ChildResult r = test::run_program({app_path}, {.close_stderr = true, .stdout_path = "/dev/full"});
  EXPECT_EQ(r.exit_status, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// The tracer's log shows where the report went: standard error, opened on the null device at the start.
TEST(TraceEndToEnd, WithStandardErrorMissingTheReportIsWrittenToTheNullDevice) {
  if (std::string why = tracer_missing(); !why.empty()) GTEST_SKIP() << why;
  ScratchDirectory scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::string log = scratch.path() + "/trace.log";
  test::ChildResult r = traced_run("inject=write:error=EIO:when=1", {.close_stderr = true}, log);
  EXPECT_EQ(r.exit_status, 1) << r;
  std::ifstream in(log);
  std::string line;
  bool null_device_on_fd2 = false;
  bool report_written = false;
  while (std::getline(in, line)) {
    if (line.find("\"/dev/null\"") != std::string::npos && line.ends_with("= 2")) null_device_on_fd2 = true;
    if (starts_with(line, "write(2, \"error trace") && line.find("= -1") == std::string::npos) {
      report_written = true;
    }
  }
  EXPECT_TRUE(null_device_on_fd2) << r;
  EXPECT_TRUE(report_written) << r;
}

// The program with standard output on the file `out`, under the tracer with `rule`, tracing only the
// calls `syscall` makes on that file, so that only they can be made to fail.
test::ChildResult run_with_output_traced(const std::string& out, const char* syscall,
                                         const std::string& rule) {
  return test::run_program({strace_path, "-o", "/dev/null", "-P", out, "-e", std::string("trace=") + syscall,
                            "-e", rule, app_path},
                           {.stdout_path = out.c_str()});
}

// Closing standard output at the end is where some file systems report a write that failed late: the run
// ends with status 1 and a line that names the system's error. The tracer fails that one close.
TEST(TraceEndToEnd, AFailedCloseOfStandardOutputAtTheEndIsNamed) {
  if (std::string why = tracer_missing(); !why.empty()) GTEST_SKIP() << why;
  ScratchDirectory scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::string out = scratch.path() + "/out";
  test::ChildResult r = run_with_output_traced(out, "close", "inject=close:error=EIO");
  EXPECT_EQ(r.exit_status, 1) << r;
  EXPECT_EQ(contents_of(out), "Start app\nResult: 7\nHEHEHEH\n");
  EXPECT_EQ(r.err, std::string("error: standard output could not be flushed at the end: ") +
                       std::strerror(EIO) + "\n");
}

// A write to standard output that writes nothing, again and again, is no progress: the first one fails
// the line with the input/output error instead of a loop that ends only when the writes do.
TEST(TraceEndToEnd, AWriteThatWritesNothingFailsTheLine) {
  if (std::string why = tracer_missing(); !why.empty()) GTEST_SKIP() << why;
  ScratchDirectory scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::string out = scratch.path() + "/out";
  test::ChildResult r = run_with_output_traced(out, "write", "inject=write:retval=0:when=1..1000");
  EXPECT_EQ(r.exit_status, 1) << r;
  EXPECT_EQ(contents_of(out), "");
  Report report = split_report(r.err);
  EXPECT_EQ(report.trace, trace_lines({{"<module>", "main", 11}, {"main", "main", 5}})) << r;
  EXPECT_EQ(report.error, "write error: cannot write to standard output: " + std::string(std::strerror(EIO)))
      << r;
}

// --- the link to the running program ------------------------------------------------------------------

// A chain of directories whose path is `length` bytes or more, with a copy of the program at its
// bottom. The path is longer than a system call takes, so everything goes through directory fds.
class DeepCopy {
 public:
  DeepCopy(const std::string& top, std::size_t length) {
    fds_.push_back(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t made = top.size(); made < length && fds_.back() >= 0; made += name_.size() + 1) {
      if (::mkdirat(fds_.back(), name_.c_str(), 0700) != 0) return;
      fds_.push_back(::openat(fds_.back(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    int from = ::open(app_path.c_str(), O_RDONLY | O_CLOEXEC);
    int to = ::openat(fds_.back(), "app", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    char buffer[65536];
    ssize_t n = 0;
    while (from >= 0 && to >= 0 && (n = ::read(from, buffer, sizeof buffer)) > 0) {
      if (::write(to, buffer, static_cast<std::size_t>(n)) != n) break;
    }
    copied_ = from >= 0 && to >= 0 && n == 0;
    ::close(from);
    ::close(to);
  }
  ~DeepCopy() {
    (void)::unlinkat(fds_.back(), "app", 0);
    for (std::size_t i = fds_.size() - 1; i > 0; --i) {
      ::close(fds_[i]);
      (void)::unlinkat(fds_[i - 1], name_.c_str(), AT_REMOVEDIR);
    }
    ::close(fds_[0]);
  }
  bool made() const { return copied_; }
  // In a child: runs the copy from its own directory.
  [[noreturn]] void exec() const {
    if (::fchdir(fds_.back()) != 0) _exit(125);
    exec_program({"./app"});
  }

 private:
  const std::string name_ = std::string(200, 'd');
  std::vector<int> fds_;
  bool copied_ = false;
};

struct LinkCase {
  const char* name;
  // Runs the program so that its link reads as the case says; sets `expected_err`, or `skip` to why the
  // case cannot be arranged here.
  test::ChildResult (*run)(const std::string& scratch, std::string& expected_err, std::string& skip);
  bool aborts;  // else the run is a complete one
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

std::string cannot_read_link(int code) {
  return std::string("fatal: cannot read the executable's link /proc/self/exe: ") + std::strerror(code) +
         "\n";
}

const LinkCase link_cases[] = {
    {"DeletedWhileItRuns",
     [](const std::string& scratch, std::string& expected_err, std::string&) {
       std::string copy = scratch + "/app";
       fs::copy_file(app_path, copy);
       expected_err = "fatal: cannot resolve the executable's path " + copy +
                      " (deleted): " + std::strerror(ENOENT) + "\n";
       return test::run_in_child([&] {
         int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
         if (fd < 0 || ::unlink(copy.c_str()) != 0) _exit(125);
         char* argv[] = {const_cast<char*>("app"), nullptr};
         char* envp[] = {nullptr};
         ::fexecve(fd, argv, envp);
         _exit(126);
       });
     },
     true},
    {"PathPastTheSystemsLimit",
     [](const std::string& scratch, std::string& expected_err, std::string& skip) {
       DeepCopy copy(scratch, 4500);
       if (!copy.made()) skip = "no deep directory can be made here";
       expected_err = cannot_read_link(ENAMETOOLONG);
       return test::run_in_child([&] { copy.exec(); });
     },
     true},
    // Longer than the first buffer the link is read into, shorter than the limit: read whole.
    {"LongPathWithinTheLimit",
     [](const std::string& scratch, std::string&, std::string& skip) {
       DeepCopy copy(scratch, 3000);
       if (!copy.made()) skip = "no deep directory can be made here";
       return test::run_in_child([&] { copy.exec(); });
     },
     false},
    // As when the system refuses the read; the tracer makes it refuse.
    {"ReadRefused",
     [](const std::string&, std::string& expected_err, std::string& skip) {
       skip = tracer_missing();
       expected_err = cannot_read_link(EACCES);
       return test::run_program(traced("inject=readlink:error=EACCES", "/dev/null", "readlink"));
     },
     true},
};

// What the program itself wrote on standard error: in the sanitizer build its runtime reads the same link
// for itself and warns in lines of its own ("==123==WARNING: ...") when it cannot.
std::string program_lines(const std::string& err) {
  std::istringstream in(err);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    std::size_t end = line.find("==", 2);
    bool sanitizer =
        line.starts_with("==") && end != std::string::npos && line.find_first_not_of("0123456789", 2) == end;
    if (!sanitizer) kept += line + "\n";
  }
  return kept;
}

class TraceEndToEndExecutableLink : public ::testing::TestWithParam<LinkCase> {};

// A link that cannot be read or resolved: one line on standard error says what and why, then the abort;
// no unit runs.
TEST_P(TraceEndToEndExecutableLink, AbortsWithOneLineOrIsReadWhole) {
  const LinkCase& c = GetParam();
  ScratchDirectory scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::string expected_err, skip;
  test::ChildResult r = c.run(scratch.path(), expected_err, skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  if (c.aborts) {
    EXPECT_TRUE(r.killed_by(SIGABRT)) << r;
    EXPECT_EQ(r.out, "");
  } else {
    EXPECT_EQ(r.exit_status, 0) << r;
    EXPECT_EQ(r.out, "Start app\nResult: 7\nHEHEHEH\n");
  }
  EXPECT_EQ(program_lines(r.err), expected_err) << r;
}

INSTANTIATE_TEST_SUITE_P(Trace, TraceEndToEndExecutableLink, ::testing::ValuesIn(link_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The directory's name is not valid UTF-8: the decoding error is reported, then the process aborts.
TEST(TraceEndToEnd, AnExecutableDirectoryThatCannotBeDecodedIsReportedThenAborts) {
  ScratchDirectory scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::string directory = scratch.path() + "/\xff\xfe";
  fs::create_directory(directory);
  std::string copy = directory + "/app";
  fs::copy_file(app_path, copy);
  test::ChildResult r = test::run_program({copy});
  EXPECT_TRUE(r.killed_by(SIGABRT)) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(starts_with(r.err, "decode error")) << r;
  EXPECT_EQ(r.err.find("error trace"), std::string::npos) << r;
}

}  // namespace
