// The fork helper: sets up a child's standard streams as asked, runs the child and gathers its output
// and its end.
//
// Invariant: in the child, nothing but fds 0-2 (as asked) is left of the pipes; the parent holds only
// the read ends, so each pipe reaches its end exactly when the child (and whatever it started) has
// closed its side.
#include "support/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "runtime/process.h"

namespace test {
namespace {

constexpr int setup_failed_status = 127;

// Reports a failure in the child on fd 2 with async-signal-safe calls only, then ends it.
[[noreturn]] void child_fail(const char* what) {
  const char* reason = std::strerror(errno);
  (void)!write(2, what, std::strlen(what));
  (void)!write(2, ": ", 2);
  (void)!write(2, reason, std::strlen(reason));
  (void)!write(2, "\n", 1);
  _exit(setup_failed_status);
}

// A pipe whose two fds are both above 2, so placing them on fds 0-2 never collides with themselves
// even when the test process itself runs with a standard stream missing.
bool make_pipe(int fds[2]) {
  int raw[2];
  if (pipe2(raw, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (raw[i] > 2) {
      fds[i] = raw[i];
      continue;
    }
    fds[i] = fcntl(raw[i], F_DUPFD_CLOEXEC, 3);
    close(raw[i]);
    if (fds[i] < 0) return false;
  }
  return true;
}

void close_pipe(int fds[2]) {
  close(fds[0]);
  close(fds[1]);
}

void set_up_child_streams(const int out[2], const int err[2], const ChildOptions& options) {
  if (dup2(out[1], 1) < 0) child_fail("dup2 stdout");
  if (dup2(err[1], 2) < 0) child_fail("dup2 stderr");
  close(out[0]);
  close(out[1]);
  close(err[0]);
  close(err[1]);
  if (options.stdout_path != nullptr) {
    int fd = open(options.stdout_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) child_fail(options.stdout_path);
    if (dup2(fd, 1) < 0) child_fail("dup2 stdout path");
    close(fd);
  }
  if (options.close_stdin) close(0);
  if (options.close_stdout) close(1);
  if (options.close_stderr) close(2);
}

// Reads both read ends until each reports its end.
void drain(int out_fd, int err_fd, ChildResult& result) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;  // poll skips negative fds
        --open_count;
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
}

ChildResult run(const std::function<void()>& body, const ChildOptions& options) {
  ChildResult result;
  int out[2], err[2];
  if (!make_pipe(out)) {
    result.err = "test support: cannot make a pipe";
    return result;
  }
  if (!make_pipe(err)) {
    close_pipe(out);
    result.err = "test support: cannot make a pipe";
    return result;
  }
  // What the parent has buffered would otherwise be written a second time by the child.
  std::fflush(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    close_pipe(out);
    close_pipe(err);
    result.err = "test support: fork failed";
    return result;
  }
  if (pid == 0) {
    set_up_child_streams(out, err, options);
    body();
    std::fflush(nullptr);
    _exit(rt::status_after_leak_check(0));
  }

  close(out[1]);
  close(err[1]);
  drain(out[0], err[0], result);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// Null-terminated array of pointers into `strings`, which must outlive it.
std::vector<char*> c_array(const std::vector<std::string>& strings) {
  std::vector<char*> array;
  array.reserve(strings.size() + 1);
  for (const std::string& s : strings) array.push_back(const_cast<char*>(s.c_str()));
  array.push_back(nullptr);
  return array;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const ChildResult& result) {
  if (result.exited()) {
    os << "exit status " << result.exit_status;
  } else if (result.signal != 0) {
    os << "killed by signal " << result.signal << " (" << strsignal(result.signal) << ")";
  } else {
    os << "no outcome";
  }
  return os << "\n--- stdout ---\n" << result.out << "\n--- stderr ---\n" << result.err << "\n---";
}

ChildResult run_in_child(const std::function<void()>& body, ChildOptions options) {
  return run(body, options);
}

ChildResult run_program(const std::vector<std::string>& argv, ChildOptions options,
                        const std::vector<std::string>& environment) {
  if (argv.empty()) {
    ChildResult result;
    result.err = "test support: run_program needs argv[0]";
    return result;
  }
  // Built before the fork, so the child only calls execve.
  std::vector<char*> args = c_array(argv);
  std::vector<char*> env = c_array(environment);
  return run(
      [&] {
        execve(args[0], args.data(), env.data());
        child_fail(args[0]);
      },
      options);
}

ChildResult expect_passes_in_child(const std::function<void()>& body, ChildOptions options) {
  ChildResult result = run_in_child(
      [&] {
        body();
        if (::testing::Test::HasFailure()) {
          std::fflush(nullptr);
          _exit(rt::status_after_leak_check(1));
        }
      },
      options);
  EXPECT_EQ(result.exit_status, 0) << result;
  return result;
}

std::string fill_pipe(int write_end) {
  int flags = fcntl(write_end, F_GETFL);
  fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
  std::string filler;
  const std::string chunk(4096, 'f');
  for (std::size_t size : {chunk.size(), std::size_t{1}}) {
    while (write(write_end, chunk.data(), size) == static_cast<ssize_t>(size)) filler.append(chunk, 0, size);
  }
  fcntl(write_end, F_SETFL, flags);
  return filler;
}

std::string read_to_end(int fd) {
  std::string got;
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  return got;
}

}  // namespace test
