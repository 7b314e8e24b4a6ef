// The pool, the permanent arena and their figures.
//
// Pooled blocks are cut in turn from one static region, each behind a 16-byte
// header that names its size, rounded up to a multiple of 16 bytes; a block
// given back goes on the free list of its size and serves the next request
// of that size. Requests larger than the largest pooled size, and every one
// once the region is used up, go to the C library behind the same header.
// In a sanitizer build every block comes from the C library as asked, with no
// header, so the sanitizer sees each one on its own.
//
// Invariants: every block handed out is 16-byte aligned; in a pool build its
// header holds its size index (`library` for a C library block); a block is
// on a free list exactly when it was handed out and given back since.
#include "runtime/memory.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace rt {

constinit MemoryStatistics memory_statistics_record = {};

namespace {

constexpr bool use_pool = memory_is_pooled;

constexpr std::size_t alignment = 16;
constexpr std::size_t round_up(std::size_t n) { return (n + alignment - 1) & ~(alignment - 1); }

MemoryStatistics& figures() { return memory_statistics_record; }

// --- the permanent arena -------------------------------------------------------------------------------

// Sized for everything a run keeps until its end, with room to spare; when it
// is used up, permanent values come from the C library instead.
constexpr std::size_t arena_size = 64 * 1024;
alignas(alignment) unsigned char arena[arena_size];
std::size_t arena_used = 0;

// --- the pool ------------------------------------------------------------------------------------------

constexpr std::size_t region_size = 64 * 1024;
constexpr std::size_t largest_pooled = 1024;
// Size index s serves blocks of (s + 1) * 16 bytes.
constexpr std::size_t size_count = largest_pooled / alignment;
constexpr std::uint64_t library = ~std::uint64_t{0};

struct alignas(alignment) Header {
  std::uint64_t size_index;  // or `library`
};
static_assert(sizeof(Header) == alignment);

alignas(alignment) unsigned char region[region_size];
unsigned char* fresh = region;  // the untouched rest of the region starts here

struct FreeBlock {
  FreeBlock* next;
};
FreeBlock* free_lists[size_count] = {};

constexpr std::size_t block_bytes(std::size_t s) { return (s + 1) * alignment; }

Header& header_of(void* p) { return *(static_cast<Header*>(p) - 1); }

void* from_library(std::size_t size) {
  std::size_t total = use_pool ? size + sizeof(Header) : (size == 0 ? 1 : size);
  void* block = std::malloc(total);
  if (block == nullptr) out_of_memory();
  figures().library_blocks += 1;
  figures().library_bytes += size;
  if (!use_pool) return block;
  static_cast<Header*>(block)->size_index = library;
  return static_cast<Header*>(block) + 1;
}

// A block of size index `s`, from its free list or cut from the region; null
// when the region has no room left.
void* from_pool(std::size_t s) {
  if (FreeBlock* block = free_lists[s]) {
    free_lists[s] = block->next;
    return block;
  }
  std::size_t need = sizeof(Header) + block_bytes(s);
  if (static_cast<std::size_t>(region + region_size - fresh) < need) return nullptr;
  auto* header = reinterpret_cast<Header*>(fresh);
  fresh += need;
  figures().pool_region_used += need;
  header->size_index = s;
  return header + 1;
}

// A block for a request of no bytes: the smallest, counted as asked.
[[gnu::noinline]] void* allocate_empty() {
  if (void* block = from_pool(0)) {
    MemoryStatistics& f = figures();
    f.pool_blocks += 1;
    f.pool_live_bytes += block_bytes(0);
    if (f.pool_live_bytes > f.pool_high_water) f.pool_high_water = f.pool_live_bytes;
    return block;
  }
  return from_library(0);
}

}  // namespace

[[noreturn]] void out_of_memory() {
  static const char message[] = "fatal: out of memory\n";
  [[maybe_unused]] ssize_t n = ::write(2, message, sizeof message - 1);
  std::abort();
}

void* allocate(std::size_t size) {
  // Size 0 wraps around to the largest value and is served apart.
  if (use_pool && size - 1 < largest_pooled) [[likely]] {
    std::size_t s = (size - 1) / alignment;
    if (void* block = from_pool(s)) {
      MemoryStatistics& f = figures();
      f.pool_blocks += 1;
      f.pool_bytes += size;
      std::size_t live = f.pool_live_bytes + block_bytes(s);
      f.pool_live_bytes = live;
      if (live > f.pool_high_water) f.pool_high_water = live;
      return block;
    }
  } else if (use_pool && size == 0) {
    return allocate_empty();
  }
  return from_library(size);
}

void* allocate_permanent(std::size_t size) {
  std::size_t need = round_up(size == 0 ? 1 : size);
  if (need <= arena_size - arena_used) {
    void* p = arena + arena_used;
    arena_used += need;
    figures().permanent_bytes = arena_used;
    return p;
  }
  figures().permanent_overflow += need;
  return from_library(size);
}

bool is_permanent(const void* p) {
  auto* b = static_cast<const unsigned char*>(p);
  return b >= arena && b < arena + arena_size;
}

std::size_t pooled_bytes_of(const void* p) {
  if (!use_pool || p == nullptr || is_permanent(p)) return 0;
  std::uint64_t s = header_of(const_cast<void*>(p)).size_index;
  return s == library ? 0 : block_bytes(s);
}

void deallocate(void* p) {
  if (p == nullptr || is_permanent(p)) return;
  if (!use_pool) return std::free(p);
  std::uint64_t s = header_of(p).size_index;
  if (s == library) return std::free(&header_of(p));
  figures().pool_live_bytes -= block_bytes(s);
  auto* block = static_cast<FreeBlock*>(p);
  block->next = free_lists[s];
  free_lists[s] = block;
}

}  // namespace rt
