#include "runtime/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/signals.h"
#include "runtime/text.h"
#include "runtime/thread.h"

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
      // Only a write that wrote nothing reports the interruption.
      if (failed(handle_signals(ts))) return Status::failed;
      continue;
    }
    int code = n < 0 ? errno : EIO;
    TextBuilder message;
    message.append("cannot write to ");
    message.append(fd == 1 ? "standard output" : fd == 2 ? "standard error" : "a stream");
    message.append(": ");
    message.append(std::strerror(code));
    return raise_status(ts, errors().write, message.view());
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

[[noreturn]] void exit_process(int status) {
  // Every write has reached the system already; nothing is buffered here.
  ::_exit(status);
}

[[noreturn]] void abort_process() { std::abort(); }

}  // namespace rt
