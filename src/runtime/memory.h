// Memory for values. Two sources:
//  - the pool, for what a call makes and gives back: blocks in steps of 16
//    bytes, recycled through one free list per size; larger blocks come from
//    the C library;
//  - the permanent arena, a bump region for what lives until the process
//    ends (unit constants, interned names, descriptors, unit tables). Giving
//    back arena memory is a no-op, so such values may still be released
//    safely by mistake-free code paths that treat them like any other.
// Both start in static storage, so a run that stays within them asks the C
// library for nothing. Running out of memory is never a null result: it
// writes a short message on standard error and aborts.
#pragma once

#include <cstddef>

#include "runtime/sanitizer.h"

namespace rt {

// Whether small blocks come from the pool. A sanitizer build takes every block
// from the C library instead, so the sanitizer sees each one.
inline constexpr bool memory_is_pooled = !RT_ADDRESS_SANITIZER;

// Memory of at least `size` bytes, aligned for any value.
void* allocate(std::size_t size);
// Permanent memory of at least `size` bytes, aligned for any value.
void* allocate_permanent(std::size_t size);
// Gives back memory from either source (arena memory is kept).
void deallocate(void* p);
// True when `p` lies in the permanent arena.
bool is_permanent(const void* p);
// The bytes that the pool's live figure counts for the block `p`: 0 for a
// block of the arena or of the C library, and in a build without the pool.
std::size_t pooled_bytes_of(const void* p);

[[noreturn]] void out_of_memory();

// What the two sources have handed out since the process started. The pool
// serves its blocks from its own region, out of sight of tools that watch
// the C library's heap; these figures are where they show.
struct MemoryStatistics {
  std::size_t pool_blocks;         // blocks the pool handed out, in total
  std::size_t pool_bytes;          // bytes asked of the pool, in total
  std::size_t pool_live_bytes;     // bytes of pooled blocks not given back yet
  std::size_t pool_high_water;     // the most bytes of pooled blocks out at one time
  std::size_t pool_region_used;    // bytes of the pool's region cut into blocks, headers too
  std::size_t library_blocks;      // blocks asked of the C library, in total
  std::size_t library_bytes;       // bytes asked of the C library, in total
  std::size_t permanent_bytes;     // bytes of the permanent arena in use
  std::size_t permanent_overflow;  // permanent bytes that did not fit the arena
};
// The figures, kept in one record with a fixed name so that a debugger can
// read them from a finished run.
extern MemoryStatistics memory_statistics_record;
inline const MemoryStatistics& memory_statistics() { return memory_statistics_record; }

}  // namespace rt
