// Numbers: Integers exact at any size, floating-point numbers, and the add
// operations between values.
//
// Integer layout: sign-magnitude with 64-bit limbs, least significant first.
// `size` is the signed limb count (negative for negative values, 0 for zero);
// the magnitude has no leading zero limb. Integers from -5 to 256 are shared,
// immortal instances, so the common small results cost no allocation.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/object.h"

namespace rt {

struct Integer : Object {
  static const Kind kind;
  std::int32_t size;       // signed limb count
  std::uint32_t capacity;  // limbs that `limbs` has room for
  std::uint64_t limbs[1];  // `capacity` limbs
};

struct Float : Object {
  static const Kind kind;
  double value;
};

// The Integer `v`, shared for small values, else new with one hold.
Ref<Integer> make_integer(std::int64_t v);
// The Integer written in decimal (optional leading "-"); empty on bad text.
Ref<Integer> parse_integer(std::string_view decimal);
// An immortal Integer in arena memory (for constants).
Integer& make_permanent_integer(std::string_view decimal);
// The shared instance of a small value (-5..256).
Integer& small_integer(std::int64_t v);

// True and the value in `out` when `i` fits in a signed 64-bit word.
bool to_int64(const Integer& i, std::int64_t& out);
// -1, 0 or 1.
int compare(const Integer& a, const Integer& b);
// Hash consistent with equality of Integers.
std::uint64_t integer_hash(const Integer& i);

// Decimal: leading "-" when negative, no leading zeros.
void write_decimal(const Integer& i, TextBuilder& out);

Ref<Float> make_float(double v);

// The plain add `left + right`: the add of left's kind first, then right's;
// when neither offers a result, the type error
// "unsupported operand type(s) for +: '%s' and '%s'".
Ref<Object> add(ThreadState& ts, Object& left, Object& right);

// The in-place add `left += right`. Both Integers (or both floating-point)
// give their exact sum; otherwise left's in-place add, then the plain adds;
// when none offers a result, the type error
// "unsupported operand type(s) for +=: '%s' and '%s'".
// `left_alone` tells that the caller's hold is the only one on `left`, so its
// storage may take the result; a value held by anyone else never changes.
Ref<Object> add_in_place(ThreadState& ts, Object& left, Object& right, bool left_alone);

}  // namespace rt
