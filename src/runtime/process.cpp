// The process's standard streams, the write of a whole line, the exit
// routine and the abort.
//
// Invariant: a write reports success only once every byte has been handed to
// the system, and the exit routine never ends with status 0 after output was
// lost.
#include "runtime/process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/sanitizer.h"
#include "runtime/signals.h"
#include "runtime/text.h"
#include "runtime/thread.h"

#if RT_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

namespace rt {

void replace_missing_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) continue;  // the stream stays missing; a write to it fails later
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

namespace {

Status raise_write_error(ThreadState& ts, int fd, int code) {
  TextBuilder message;
  message.append("cannot write to ");
  message.append(fd == 1 ? "standard output" : fd == 2 ? "standard error" : "a stream");
  message.append(": ");
  message.append(std::strerror(code));
  return raise_status(ts, errors().write, message.view());
}

}  // namespace

Status write_all(ThreadState& ts, int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      // The system reports an interruption only when nothing was written.
      if (failed(handle_signals(ts))) return Status::failed;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A stream left non-blocking by whoever started us: wait until it takes
      // more, rather than lose the line.
      pollfd wait_for = {fd, POLLOUT, 0};
      if (::poll(&wait_for, 1, -1) >= 0) continue;
      if (errno != EINTR) return raise_write_error(ts, fd, errno);
      if (failed(handle_signals(ts))) return Status::failed;
      continue;
    }
    // A write of nothing for a non-empty request would loop for ever.
    return raise_write_error(ts, fd, n < 0 ? errno : EIO);
  }
  return Status::ok;
}

bool write_best_effort(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

#if RT_ADDRESS_SANITIZER
namespace {

// The leak checker stops the process's threads the way a tracer does, and
// so cannot run while one traces the process (the tests run the program
// under a system-call tracer).
bool is_traced() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return false;
  buffer[n] = '\0';
  const char* tracer = std::strstr(buffer, "TracerPid:");
  return tracer != nullptr && std::strtol(tracer + std::strlen("TracerPid:"), nullptr, 10) != 0;
}

}  // namespace
#endif

int status_after_leak_check(int status) {
#if RT_ADDRESS_SANITIZER
  if (!is_traced() && __lsan_do_recoverable_leak_check() != 0) return leak_status;
#endif
  return status;
}

[[noreturn]] void exit_process(int status) {
  // The runtime's own writes have reached the system already; the C streams
  // are flushed for whatever else used them. Closing standard output is where
  // a file system that reports write errors late reports them.
  bool lost = std::fflush(nullptr) != 0;
  if (::close(1) != 0 && errno != EINTR && errno != EBADF) lost = true;
  if (lost && status == 0) {
    // Lost output is never reported as success.
    (void)write_best_effort(2, "error: standard output could not be flushed at the end\n");
    status = 1;
  }
  ::_exit(status_after_leak_check(status));
}

[[noreturn]] void abort_process() { std::abort(); }

}  // namespace rt
