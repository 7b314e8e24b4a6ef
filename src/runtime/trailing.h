// Storage of any length at the end of an object: a text's bytes, a sequence's
// items, an Integer's limbs, a frame's slots.
//
// The member declares the first `N` elements: they fix where the storage
// starts, the object's size (that of its smallest block) and all that a
// layout made when the program is compiled may set. The other elements follow
// in the object's own block, past its declared end. Indexing the declared
// array past its bound is undefined, and compilers act on it (clang warns at a
// constant index, and its bounds sanitizer stops a run at a run-time one), so
// at run time the elements are reached through a pointer computed from the
// storage's own address, never through the array. In a constant expression
// only the declared elements exist, and the compiler checks the bound there.
#pragma once

#include <cstddef>
#include <type_traits>

namespace rt {

template <class T, std::size_t N = 1>
struct Trailing {
  T declared[N];

  constexpr T* data() {
    if (std::is_constant_evaluated()) return declared;
    return reinterpret_cast<T*>(this);
  }
  constexpr const T* data() const {
    if (std::is_constant_evaluated()) return declared;
    return reinterpret_cast<const T*>(this);
  }
  // So `storage[i]` is the built-in subscript of that pointer.
  constexpr operator T*() { return data(); }
  constexpr operator const T*() const { return data(); }
};

}  // namespace rt
