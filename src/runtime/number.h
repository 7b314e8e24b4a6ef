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

// The exact sum of two Integers, new or a shared small value; in place where
// `a_alone` says the caller's hold on `a` is its only one and it has room.
Ref<Integer> integer_sum(const Integer& a, const Integer& b);
Ref<Integer> integer_sum_in_place(Integer& a, const Integer& b, bool a_alone);
// The in-place add of a Float with a number; declines any other pair.
AddResult float_add_in_place(ThreadState& ts, Object& self, Object& right, bool self_alone);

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

}  // namespace rt
