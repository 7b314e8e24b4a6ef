// The executable directory and file paths: reading a link of any length,
// the directory part of a path, strict UTF-8 decoding.
#include "file_path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "runtime/memory.h"
#include "runtime/process.h"
#include "runtime/thread.h"
#include "trace.h"

namespace app {
namespace {

rt::Text* directory = nullptr;
constexpr std::string_view kernel_link = "/proc/self/exe";

// Says in one line on standard error what could not be had and why, then
// aborts: no unit can run without the directory.
[[noreturn, gnu::cold]] void abort_for(std::string_view what, std::string_view path, int code) {
  rt::TextBuilder line;
  line.append("fatal: cannot ");
  line.append(what);
  line.append(' ');
  line.append(path);
  line.append(": ");
  line.append(std::strerror(code));
  line.append('\n');
  (void)rt::write_best_effort(2, line.view());
  rt::abort_process();
}

// Reads the link whole, however long the path; an unreadable link aborts.
char* read_link(const char* link) {
  std::size_t size = 256;
  for (;;) {
    char* buffer = static_cast<char*>(rt::allocate(size));
    ssize_t n = ::readlink(link, buffer, size);
    if (n < 0) abort_for("read the executable's link", link, errno);
    if (static_cast<std::size_t>(n) < size) {
      buffer[n] = '\0';
      return buffer;
    }
    rt::deallocate(buffer);
    size *= 2;
  }
}

// True when `target` was read from the kernel's link to the running program
// and names a file that is still there: the kernel gives an absolute path
// with every link already resolved. A deleted file's target carries a
// suffix; it goes the long way, where resolving it fails as before.
bool kernel_resolved(const char* link, const char* target) {
  static constexpr std::string_view deleted = " (deleted)";
  std::string_view t(target);
  return std::string_view(link) == kernel_link && t.starts_with('/') && !t.ends_with(deleted);
}

// The directory part of a resolved path, decoded; one that cannot be decoded
// is reported, then the process aborts.
void make_directory_text(const char* resolved) {
  std::string_view dir = directory_part(resolved);
  if (!is_valid_utf8(dir)) {
    rt::ThreadState& ts = rt::main_thread();
    rt::raise(ts, rt::errors().decode, "the executable's directory is not valid UTF-8");
    write_error_report(ts);
    rt::abort_process();
  }
  directory = &rt::make_permanent_text(dir);
}

}  // namespace

std::string_view directory_part(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  // Slices made by hand: substr's range check would link the exception machinery.
  if (slash == 0) return std::string_view(path.data(), 1);
  return std::string_view(path.data(), slash);
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point.
    static constexpr std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

void make_executable_directory(const char* link) {
  if (directory != nullptr) return;
  char* target = read_link(link);
  // The kernel's own link already names the file with every link resolved,
  // so the costly walk is left out there; any other link is resolved here.
  char* resolved = nullptr;
  if (kernel_resolved(link, target)) {
    make_directory_text(target);
    rt::deallocate(target);
    return;
  }
  int code = 0;
  if (target[0] == '/') {
    resolved = ::realpath(target, nullptr);
    code = errno;
  } else {
    // A relative target is relative to the link's own directory, not to ours.
    rt::TextBuilder joined;
    std::string_view link_dir = directory_part(link);
    if (!link_dir.empty()) {
      joined.append(link_dir);
      if (link_dir != "/") joined.append('/');
    }
    joined.append(target);
    rt::Ref<rt::Text> path = joined.make();
    resolved = ::realpath(path->bytes, nullptr);
    code = errno;
  }
  if (resolved == nullptr) abort_for("resolve the executable's path", target, code);
  rt::deallocate(target);
  make_directory_text(resolved);
  std::free(resolved);
}

rt::Text& executable_directory() {
  assert(directory != nullptr);
  return *directory;
}

rt::Ref<rt::Text> make_file_path(std::string_view dir, std::string_view file_name) {
  if (dir.empty()) return rt::make_text(file_name);
  return rt::make_joined_text({dir, "/", file_name});
}

}  // namespace app
