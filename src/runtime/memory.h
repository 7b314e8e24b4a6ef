// Memory for values. Two sources:
//  - the heap, for what a call makes and gives back;
//  - the permanent arena, a bump region for what lives until the process
//    ends (unit constants, interned names, descriptors, unit tables). Giving
//    back arena memory is a no-op, so such values may still be released
//    safely by mistake-free code paths that treat them like any other.
// Running out of memory is never a null result: it writes a short message on
// standard error and aborts.
#pragma once

#include <cstddef>

namespace rt {

// Heap memory of at least `size` bytes, aligned for any value.
void* allocate(std::size_t size);
// Permanent memory of at least `size` bytes, aligned for any value.
void* allocate_permanent(std::size_t size);
// Gives back memory from either source (arena memory is kept).
void deallocate(void* p);
// True when `p` lies in the permanent arena.
bool is_permanent(const void* p);

[[noreturn]] void out_of_memory();

}  // namespace rt
