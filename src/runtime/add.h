// The add across kinds, `left + right` and `left += right`: the shared small
// Integers' sum first, then the exact sum of two Integers, then what the
// operands' kinds offer, left's first.
#pragma once

#include <cstdint>

#include "runtime/number.h"
#include "runtime/object.h"

namespace rt {

namespace detail {
// The adds for every pair of operands whose sum is no shared small value.
Result<Object> add_general(ThreadState& ts, Object& left, Object& right);
Result<Object> add_in_place_general(ThreadState& ts, Object& left, Object& right, bool left_alone);
}  // namespace detail

// The plain add `left + right`: the add of left's kind first, then right's;
// when neither offers a result, the type error
// "unsupported operand type(s) for +: '%s' and '%s'". Never declines.
// Always inlined: the shared small sum is a few instructions, and the
// common case.
[[gnu::always_inline]] inline Result<Object> add(ThreadState& ts, Object& left, Object& right) {
  std::uintptr_t sum;
  if (detail::small_sum_offset(left, right, sum)) return share<Object>(detail::small_at(sum));
  return detail::add_general(ts, left, right);
}

// The in-place add `left += right`. Both Integers (or both floating-point)
// give their exact sum; otherwise left's in-place add, then the plain adds;
// when none offers a result, the type error
// "unsupported operand type(s) for +=: '%s' and '%s'". Never declines.
// `left_alone` tells that the caller's hold is the only one on `left`, so its
// storage may take the result; a value held by anyone else never changes.
// A shared small value is never alone, so a small sum of two of them is the
// shared instance here too.
[[gnu::always_inline]] inline Result<Object> add_in_place(ThreadState& ts, Object& left, Object& right,
                                                          bool left_alone) {
  std::uintptr_t sum;
  if (detail::small_sum_offset(left, right, sum)) return share<Object>(detail::small_at(sum));
  return detail::add_in_place_general(ts, left, right, left_alone);
}

}  // namespace rt
