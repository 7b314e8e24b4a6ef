#include "runtime/memory.h"

#include <unistd.h>

#include <cstdlib>

namespace rt {
namespace {

// Sized for everything a run keeps until its end, with room to spare; when it
// is used up, permanent values come from the heap instead.
constexpr std::size_t arena_size = 64 * 1024;
alignas(std::max_align_t) unsigned char arena[arena_size];
std::size_t arena_used = 0;

constexpr std::size_t round_up(std::size_t n) {
  constexpr std::size_t a = alignof(std::max_align_t);
  return (n + a - 1) & ~(a - 1);
}

}  // namespace

[[noreturn]] void out_of_memory() {
  static const char message[] = "fatal: out of memory\n";
  [[maybe_unused]] ssize_t n = ::write(2, message, sizeof message - 1);
  std::abort();
}

void* allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) out_of_memory();
  return p;
}

void* allocate_permanent(std::size_t size) {
  std::size_t need = round_up(size == 0 ? 1 : size);
  if (need <= arena_size - arena_used) {
    void* p = arena + arena_used;
    arena_used += need;
    return p;
  }
  return allocate(size);
}

bool is_permanent(const void* p) {
  auto* b = static_cast<const unsigned char*>(p);
  return b >= arena && b < arena + arena_size;
}

void deallocate(void* p) {
  if (p != nullptr && !is_permanent(p)) std::free(p);
}

}  // namespace rt
