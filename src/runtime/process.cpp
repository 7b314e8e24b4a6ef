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

// What `write_whole` returns when the handling of a signal ended the write.
constexpr int stopped_by_signal = -1;

// Writes all of `bytes` to `fd`: a short write continues with the rest, and a
// stream left non-blocking by whoever started us is waited for rather than
// the line lost. A write or wait cut short by a signal asks `stop()` whether
// that ends the write; otherwise it is retried. Returns 0 once all is
// written, `stopped_by_signal`, or the system's error.
template <typename Stop>
inline int write_whole(int fd, std::string_view bytes, Stop stop) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    // A write of nothing for a non-empty request would loop for ever.
    int code = n < 0 ? errno : EIO;
    if (code == EAGAIN || code == EWOULDBLOCK) {
      pollfd wait_for = {fd, POLLOUT, 0};
      if (::poll(&wait_for, 1, -1) >= 0) continue;
      code = errno;
    }
    if (code != EINTR) return code;
    // The system reports an interruption only when nothing was written.
    if (stop()) return stopped_by_signal;
  }
  return 0;
}

}  // namespace

Status write_all(ThreadState& ts, int fd, std::string_view bytes) {
  int code = write_whole(fd, bytes, [&ts] { return failed(handle_signals(ts)); });
  if (code == 0) return Status::ok;
  if (code == stopped_by_signal) return Status::failed;  // with the error the handling raised
  return raise_write_error(ts, fd, code);
}

bool write_best_effort(int fd, std::string_view bytes) {
  // An interrupt ends a report that waits, so the terminal's interrupt can
  // always end a run; the run fails anyway.
  return write_whole(fd, bytes, take_interrupt) == 0;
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
  // The first failure is the one named.
  int cause = std::fflush(nullptr) != 0 ? errno : 0;
  bool lost = cause != 0;
  if (::close(1) != 0 && errno != EINTR && errno != EBADF && !lost) {
    cause = errno;
    lost = true;
  }
  if (lost && status == 0) {
    // Lost output is never reported as success.
    TextBuilder line;
    line.append("error: standard output could not be flushed at the end: ");
    line.append(std::strerror(cause));
    line.append('\n');
    (void)write_best_effort(2, line.view());
    status = 1;
  }
  ::_exit(status_after_leak_check(status));
}

[[noreturn]] void abort_process() { std::abort(); }

}  // namespace rt
