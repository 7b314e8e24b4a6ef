// Numbers: Integers exact at any size, floating-point numbers, and the add
// operations between values.
//
// Integer layout: sign-magnitude with 64-bit limbs, least significant first.
// `size` is the signed limb count (negative for negative values, 0 for zero);
// the magnitude has no leading zero limb.
//
// Integers from -5 to 256 are shared, immortal instances laid out in order in
// one table, so the common small results cost no allocation, and a sum of two
// of them is found from their places in the table alone (the inline adds).
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <string_view>

#include "runtime/object.h"
#include "runtime/trailing.h"

namespace rt {

struct Integer : Object {
  static const Kind kind;
  std::int32_t size;              // signed limb count
  std::uint32_t capacity;         // limbs that `limbs` has room for
  Trailing<std::uint64_t> limbs;  // `capacity` limbs
};

struct Float : Object {
  static const Kind kind;
  double value;
};

// The Integer `v`, shared for small values, else new with one hold.
Ref<Integer> make_integer(std::int64_t v);
// The Integer written in decimal (optional leading "-"); empty on bad text.
Ref<Integer> parse_integer(std::string_view decimal);

namespace detail {

inline constexpr std::int64_t small_min = -5;
inline constexpr std::int64_t small_max = 256;
// The shared small values in order, made when the program is built; only
// their hold counts ever change.
extern constinit std::array<Integer, small_max - small_min + 1> small_integers;

inline constexpr std::uintptr_t small_table_bytes = sizeof(Integer) * (small_max - small_min + 1);

// Where `o` lies in the table of small values: its byte offset, or an offset
// past the table when it is no shared small value.
inline std::uintptr_t small_offset(const Object& o) {
  return reinterpret_cast<std::uintptr_t>(&o) - reinterpret_cast<std::uintptr_t>(small_integers.data());
}

// True, and in `sum` the byte offset of a + b in the table, when a, b and
// their sum are all shared small values. Offsets count from small_min, so the
// sum's offset is the two offsets less that of 0. (`oa | ob` is below the
// table's size only when both are; a pair that this turns away takes the
// general path, which finds the same shared instance.)
inline bool small_sum_offset(const Object& a, const Object& b, std::uintptr_t& sum) {
  std::uintptr_t oa = small_offset(a);
  std::uintptr_t ob = small_offset(b);
  if ((oa | ob) >= small_table_bytes) return false;
  sum = oa + ob - static_cast<std::uintptr_t>(-small_min) * sizeof(Integer);
  return sum < small_table_bytes;
}

inline Integer& small_at(std::uintptr_t offset) {
  return *reinterpret_cast<Integer*>(reinterpret_cast<std::uintptr_t>(small_integers.data()) + offset);
}

// The adds for every other pair of operands: a new hold for the caller, or
// null with the error set.
Object* add_general(ThreadState& ts, Object& left, Object& right);
Object* add_in_place_general(ThreadState& ts, Object& left, Object& right, bool left_alone);

}  // namespace detail

// The shared instance of a small value (-5..256).
inline Integer& small_integer(std::int64_t v) {
  assert(v >= detail::small_min && v <= detail::small_max);
  return detail::small_integers[static_cast<std::size_t>(v - detail::small_min)];
}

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
inline Ref<Object> add(ThreadState& ts, Object& left, Object& right) {
  std::uintptr_t sum;
  if (detail::small_sum_offset(left, right, sum)) return share<Object>(detail::small_at(sum));
  return adopt(detail::add_general(ts, left, right));
}

// The in-place add `left += right`. Both Integers (or both floating-point)
// give their exact sum; otherwise left's in-place add, then the plain adds;
// when none offers a result, the type error
// "unsupported operand type(s) for +=: '%s' and '%s'".
// `left_alone` tells that the caller's hold is the only one on `left`, so its
// storage may take the result; a value held by anyone else never changes.
// A shared small value is never alone, so a small sum of two of them is the
// shared instance here too.
inline Ref<Object> add_in_place(ThreadState& ts, Object& left, Object& right, bool left_alone) {
  std::uintptr_t sum;
  if (detail::small_sum_offset(left, right, sum)) return share<Object>(detail::small_at(sum));
  return adopt(detail::add_in_place_general(ts, left, right, left_alone));
}

}  // namespace rt
