// Integers exact at any size, floating-point numbers, and the adds between
// values.
//
// Invariants kept here: every Integer is normalised (no leading zero limb,
// `size` 0 for zero, |size| <= capacity), so equal values have equal limbs and
// equal hashes; the shared small Integers (-5..256) are immortal, constant-
// initialised in one ordered table, and never written to but for their holds;
// a value is changed in place only when its caller holds the only hold on it.
#include "runtime/number.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "runtime/error.h"
#include "runtime/memory.h"
#include "runtime/text.h"
#include "runtime/thread.h"

namespace rt {
namespace {

using Limb = std::uint64_t;
using Wide = unsigned __int128;

using detail::small_max;
using detail::small_min;
constexpr Limb ten_19 = 10'000'000'000'000'000'000ULL;  // the largest power of 10 in a limb

// `limbs` is the last member and holds one limb already.
constexpr std::size_t integer_bytes(std::uint32_t capacity) {
  return sizeof(Integer) + sizeof(Limb) * (capacity > 1 ? capacity - 1 : 0);
}

// The limbs through a plain pointer: the declared array has one element, the
// block has `capacity`.
Limb* limbs_of(Integer& i) { return i.limbs; }
const Limb* limbs_of(const Integer& i) { return i.limbs; }

std::uint32_t length_of(const Integer& i) {
  return static_cast<std::uint32_t>(i.size < 0 ? -i.size : i.size);
}

Integer* new_integer(std::uint32_t capacity) {
  if (capacity == 0) capacity = 1;
  auto* i = static_cast<Integer*>(allocate(integer_bytes(capacity)));
  init_header(*i, Integer::kind);
  i->size = 0;
  i->capacity = capacity;
  return i;
}

// Drops leading zero limbs of the `length` limbs in `i` and sets the sign.
void normalise(Integer& i, std::uint32_t length, bool negative) {
  const Limb* d = limbs_of(i);
  while (length > 0 && d[length - 1] == 0) --length;
  auto n = static_cast<std::int32_t>(length);
  i.size = negative ? -n : n;
}

// The value of an Integer of at most one limb, widened so no sum of two of
// them can overflow.
__int128 one_limb_value(const Integer& i) {
  if (i.size == 0) return 0;
  __int128 m = limbs_of(i)[0];
  return i.size < 0 ? -m : m;
}

bool is_small(__int128 v) { return v >= small_min && v <= small_max; }

// True and the value when `i` is one of the shared small values.
bool small_value_of(const Integer& i, std::int64_t& out) {
  if (i.size < -1 || i.size > 1) return false;
  __int128 v = one_limb_value(i);
  if (!is_small(v)) return false;
  out = static_cast<std::int64_t>(v);
  return true;
}

// Writes `v` into `dest`, which has room for the limbs it needs.
void store_wide(Integer& dest, __int128 v) {
  bool negative = v < 0;
  Wide m = negative ? -static_cast<Wide>(v) : static_cast<Wide>(v);
  Limb* d = limbs_of(dest);
  d[0] = static_cast<Limb>(m);
  auto high = static_cast<Limb>(m >> 64);
  if (high != 0) d[1] = high;
  normalise(dest, high != 0 ? 2 : 1, negative);
}

// A sum of two one-limb values needs at most two limbs.
Ref<Integer> integer_from_wide(__int128 v) {
  if (is_small(v)) return share(small_integer(static_cast<std::int64_t>(v)));
  Integer* r = new_integer(2);
  store_wide(*r, v);
  return adopt(r);
}

// -1, 0 or 1 comparing magnitudes.
int compare_magnitudes(const Limb* a, std::uint32_t na, const Limb* b, std::uint32_t nb) {
  if (na != nb) return na < nb ? -1 : 1;
  for (std::uint32_t i = na; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// dest = a + b for na >= nb; dest has room for na + 1 limbs. Each limb of the
// operands is read before the same limb of dest is written, so dest may be
// the storage of either operand. Returns the length written.
std::uint32_t add_magnitudes(Limb* dest, const Limb* a, std::uint32_t na, const Limb* b, std::uint32_t nb) {
  Limb carry = 0;
  std::uint32_t i = 0;
  for (; i < nb; ++i) {
    Limb s;
    Limb c1 = __builtin_add_overflow(a[i], b[i], &s);
    Limb c2 = __builtin_add_overflow(s, carry, &s);
    dest[i] = s;
    carry = c1 | c2;
  }
  for (; i < na; ++i) {
    Limb s;
    carry = __builtin_add_overflow(a[i], carry, &s);
    dest[i] = s;
  }
  dest[i] = carry;
  return na + 1;
}

// dest = a - b for |a| >= |b| (so na >= nb); dest has room for na limbs and
// may be the storage of either operand, as above. Returns the length written.
std::uint32_t subtract_magnitudes(Limb* dest, const Limb* a, std::uint32_t na, const Limb* b,
                                  std::uint32_t nb) {
  Limb borrow = 0;
  std::uint32_t i = 0;
  for (; i < nb; ++i) {
    Limb d;
    Limb b1 = __builtin_sub_overflow(a[i], b[i], &d);
    Limb b2 = __builtin_sub_overflow(d, borrow, &d);
    dest[i] = d;
    borrow = b1 | b2;
  }
  for (; i < na; ++i) {
    Limb d;
    borrow = __builtin_sub_overflow(a[i], borrow, &d);
    dest[i] = d;
  }
  return na;
}

// The limbs `a + b` needs at most.
std::uint32_t sum_capacity(const Integer& a, const Integer& b) {
  std::uint32_t na = length_of(a);
  std::uint32_t nb = length_of(b);
  return std::max(na, nb) + ((a.size < 0) == (b.size < 0) ? 1 : 0);
}

// Writes a + b into `dest` (capacity >= sum_capacity(a, b)); dest may be a or
// b.
void add_into(Integer& dest, const Integer& a, const Integer& b) {
  const Integer* x = &a;
  const Integer* y = &b;
  std::uint32_t nx = length_of(a);
  std::uint32_t ny = length_of(b);
  bool x_negative = a.size < 0;
  bool y_negative = b.size < 0;
  if (x_negative == y_negative) {
    if (nx < ny) {
      std::swap(x, y);
      std::swap(nx, ny);
    }
    std::uint32_t n = add_magnitudes(limbs_of(dest), limbs_of(*x), nx, limbs_of(*y), ny);
    normalise(dest, n, x_negative);
    return;
  }
  int order = compare_magnitudes(limbs_of(a), nx, limbs_of(b), ny);
  if (order == 0) {
    dest.size = 0;
    return;
  }
  if (order < 0) {
    std::swap(x, y);
    std::swap(nx, ny);
    std::swap(x_negative, y_negative);
  }
  // The larger magnitude gives the sign.
  std::uint32_t n = subtract_magnitudes(limbs_of(dest), limbs_of(*x), nx, limbs_of(*y), ny);
  normalise(dest, n, x_negative);
}

// A fresh result that turned out small gives way to the shared instance.
Ref<Integer> settle(Integer* fresh) {
  std::int64_t v;
  if (small_value_of(*fresh, v)) {
    deallocate(fresh);
    return share(small_integer(v));
  }
  return adopt(fresh);
}

}  // namespace

Ref<Integer> detail::integer_sum(const Integer& a, const Integer& b) {
  // Most sums in a run are of one-limb values.
  if (a.size >= -1 && a.size <= 1 && b.size >= -1 && b.size <= 1) {
    return integer_from_wide(one_limb_value(a) + one_limb_value(b));
  }
  Integer* r = new_integer(sum_capacity(a, b));
  add_into(*r, a, b);
  return settle(r);
}

// a += b: into a's storage when `a_alone` and it has room, else as a new value.
Ref<Integer> detail::integer_sum_in_place(Integer& a, const Integer& b, bool a_alone) {
  // A caller's word alone is not trusted with a value others hold; the hold
  // count also keeps the shared instances from ever being written.
  bool writable = a_alone && a.holds == 1;
  if (a.size >= -1 && a.size <= 1 && b.size >= -1 && b.size <= 1) {
    __int128 v = one_limb_value(a) + one_limb_value(b);
    Wide m = v < 0 ? -static_cast<Wide>(v) : static_cast<Wide>(v);
    std::uint32_t need = (m >> 64) != 0 ? 2 : 1;
    if (is_small(v) || !writable || a.capacity < need) return integer_from_wide(v);
    store_wide(a, v);
    return share(a);
  }
  if (!writable || a.capacity < sum_capacity(a, b)) return integer_sum(a, b);
  add_into(a, a, b);
  std::int64_t v;
  if (small_value_of(a, v)) return share(small_integer(v));
  return share(a);
}

namespace {

// The magnitude of `i` rounded once to the nearest double (ties to even), or
// infinity when it is beyond the largest finite one.
double magnitude_to_double(const Integer& i) {
  std::uint32_t n = length_of(i);
  const Limb* d = limbs_of(i);
  if (n == 0) return 0.0;
  if (n == 1) return static_cast<double>(d[0]);
  // The top 64 bits, with every bit below them folded into the lowest one:
  // that keeps a single, correct rounding step.
  std::uint64_t bits = 64 * std::uint64_t{n - 1} + static_cast<std::uint64_t>(std::bit_width(d[n - 1]));
  std::uint64_t shift = bits - 64;
  std::uint64_t word = shift / 64;
  unsigned offset = static_cast<unsigned>(shift % 64);
  Limb top = d[word] >> offset;
  if (offset != 0) top |= d[word + 1] << (64 - offset);
  bool sticky = offset != 0 && (d[word] & ((Limb{1} << offset) - 1)) != 0;
  for (std::uint64_t k = 0; k < word && !sticky; ++k) sticky = d[k] != 0;
  if (sticky) top |= 1;
  if (shift > 2000) return HUGE_VAL;  // far beyond the range; keeps ldexp's argument an int
  return std::ldexp(static_cast<double>(top), static_cast<int>(shift));
}

// The value of an Integer or a Float as a double; fails when an Integer is
// too large for one.
Status number_as_double(ThreadState& ts, Object& o, double& out) {
  if (is<Float>(o)) {
    out = as<Float>(o).value;
    return Status::ok;
  }
  const Integer& i = as<Integer>(o);
  double m = magnitude_to_double(i);
  if (std::isinf(m))
    return raise_status(ts, errors().runtime, "integer too large for a floating-point number");
  out = i.size < 0 ? -m : m;
  return Status::ok;
}

bool is_number(const Object& o) { return is<Integer>(o) || is<Float>(o); }

// The operands the Float adds take: two numbers, at least one a Float.
bool float_operands(const Object& left, const Object& right) {
  return is_number(left) && is_number(right) && (is<Float>(left) || is<Float>(right));
}

// --- Integer kind -----------------------------------------------------------

void release_integer(Object& o) { deallocate(&o); }

AddResult integer_add(ThreadState&, Object& left, Object& right) {
  if (!is<Integer>(left) || !is<Integer>(right)) return declined();
  return detail::integer_sum(as<Integer>(left), as<Integer>(right));
}

AddResult integer_add_in_place(ThreadState&, Object& self, Object& right, bool self_alone) {
  if (!is<Integer>(self) || !is<Integer>(right)) return declined();
  return detail::integer_sum_in_place(as<Integer>(self), as<Integer>(right), self_alone);
}

void write_integer(Object& o, TextBuilder& out) { write_decimal(as<Integer>(o), out); }

// --- Float kind -------------------------------------------------------------

void release_float(Object& o) { deallocate(&o); }

AddResult float_add(ThreadState& ts, Object& left, Object& right) {
  if (!float_operands(left, right)) return declined();
  double l;
  double r;
  if (failed(number_as_double(ts, left, l)) || failed(number_as_double(ts, right, r))) return nullptr;
  return make_float(l + r);
}

}  // namespace

AddResult detail::float_add_in_place(ThreadState& ts, Object& self, Object& right, bool self_alone) {
  if (!is<Float>(self) || !is_number(right)) return declined();
  double r;
  if (failed(number_as_double(ts, right, r))) return nullptr;
  auto& f = as<Float>(self);
  double sum = f.value + r;
  if (!self_alone || f.holds != 1) return make_float(sum);
  f.value = sum;
  return share<Object>(f);
}

namespace {

// Shortest digits that read back as the same double; fixed notation for
// decimal exponents -4..15, scientific beyond, and ".0" on what would
// otherwise read as an integer.
void write_float(Object& o, TextBuilder& out) {
  double v = as<Float>(o).value;
  if (std::isnan(v)) return out.append("nan");
  if (std::isinf(v)) return out.append(v < 0 ? "-inf" : "inf");
  char sci[32];
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  (void)ec;  // 32 bytes always hold a double's shortest form
  std::string_view text(sci, static_cast<std::size_t>(end - sci));
  // text: [-]d[.ddd]e(+|-)XX
  std::size_t e_at = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e_at + 1 + (text[e_at + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  if (exponent < -4 || exponent >= 16) return out.append(text);

  bool negative = text[0] == '-';
  std::string_view mantissa(text.data() + (negative ? 1 : 0), e_at - (negative ? 1 : 0));
  char digits[24];
  std::size_t count = 0;
  for (char c : mantissa) {
    if (c != '.') digits[count++] = c;
  }
  std::string_view all(digits, count);
  if (negative) out.append('-');
  if (exponent < 0) {
    out.append("0.");
    for (int k = -1; k > exponent; --k) out.append('0');
    out.append(all);
    return;
  }
  auto whole = static_cast<std::size_t>(exponent) + 1;
  if (count <= whole) {
    out.append(all);
    for (std::size_t k = count; k < whole; ++k) out.append('0');
    out.append(".0");
    return;
  }
  out.append(std::string_view(digits, whole));
  out.append('.');
  out.append(std::string_view(digits + whole, count - whole));
}

constexpr Integer small_value(std::int64_t v) {
  return Integer{
      {&Integer::kind, immortal_holds}, v < 0 ? -1 : (v > 0 ? 1 : 0), 1, {static_cast<Limb>(v < 0 ? -v : v)}};
}

constexpr auto small_table() {
  std::array<Integer, small_max - small_min + 1> table{};
  for (std::int64_t v = small_min; v <= small_max; ++v) {
    table[static_cast<std::size_t>(v - small_min)] = small_value(v);
  }
  return table;
}

}  // namespace

namespace detail {

constinit std::array<Integer, small_max - small_min + 1> small_integers = small_table();

}  // namespace detail

const Kind Integer::kind = {.name = "int",
                            .release = release_integer,
                            .add = integer_add,
                            .add_in_place = integer_add_in_place,
                            .write_text = write_integer};

const Kind Float::kind = {.name = "float",
                          .release = release_float,
                          .add = float_add,
                          .add_in_place = detail::float_add_in_place,
                          .write_text = write_float};

Ref<Integer> make_integer(std::int64_t v) {
  if (v >= small_min && v <= small_max) return share(small_integer(v));
  Integer* i = new_integer(1);
  // The magnitude of INT64_MIN does not fit in int64_t; take it unsigned.
  i->limbs[0] = v < 0 ? Limb{0} - static_cast<Limb>(v) : static_cast<Limb>(v);
  i->size = v < 0 ? -1 : 1;
  return adopt(i);
}

Ref<Integer> parse_integer(std::string_view decimal) {
  bool negative = !decimal.empty() && decimal[0] == '-';
  std::string_view digits = decimal;
  if (negative) digits.remove_prefix(1);
  if (digits.empty()) return nullptr;
  for (char c : digits) {
    if (c < '0' || c > '9') return nullptr;
  }
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);

  // 19 digits always fit one limb, so this many limbs hold the value.
  auto capacity = static_cast<std::uint32_t>((digits.size() + 18) / 19);
  Integer* r = new_integer(capacity);
  Limb* d = limbs_of(*r);
  std::uint32_t length = 0;
  std::size_t chunk = digits.size() % 19 == 0 ? 19 : digits.size() % 19;
  while (!digits.empty()) {
    Limb part = 0;
    Limb scale = 1;
    for (std::size_t k = 0; k < chunk; ++k) {
      part = part * 10 + static_cast<Limb>(digits[k] - '0');
      scale *= 10;
    }
    digits.remove_prefix(chunk);
    chunk = 19;
    // value = value * scale + part
    Limb carry = part;
    for (std::uint32_t k = 0; k < length; ++k) {
      Wide t = static_cast<Wide>(d[k]) * scale + carry;
      d[k] = static_cast<Limb>(t);
      carry = static_cast<Limb>(t >> 64);
    }
    if (carry != 0) d[length++] = carry;
  }
  normalise(*r, length, negative);
  return settle(r);
}

bool to_int64(const Integer& i, std::int64_t& out) {
  if (i.size == 0) {
    out = 0;
    return true;
  }
  if (i.size < -1 || i.size > 1) return false;
  Limb m = limbs_of(i)[0];
  constexpr Limb max = static_cast<Limb>(INT64_MAX);
  if (i.size > 0) {
    if (m > max) return false;
    out = static_cast<std::int64_t>(m);
  } else {
    if (m > max + 1) return false;
    out = static_cast<std::int64_t>(Limb{0} - m);  // two's complement wraps to the negative
  }
  return true;
}

int compare(const Integer& a, const Integer& b) {
  if (a.size != b.size) return a.size < b.size ? -1 : 1;
  int order = compare_magnitudes(limbs_of(a), length_of(a), limbs_of(b), length_of(b));
  return a.size < 0 ? -order : order;
}

std::uint64_t integer_hash(const Integer& i) {
  // Normalised limbs make equal values hash alike; each step is a 64-bit mix.
  std::uint64_t h = i.size < 0 ? 0x9e3779b97f4a7c15ULL : 0;
  const Limb* d = limbs_of(i);
  for (std::uint32_t k = 0, n = length_of(i); k < n; ++k) {
    h ^= d[k];
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    h += 0x9e3779b97f4a7c15ULL;
  }
  return h;
}

void write_decimal(const Integer& i, TextBuilder& out) {
  std::uint32_t n = length_of(i);
  if (i.size < 0) out.append('-');
  char buf[20];
  if (n <= 1) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n == 0 ? Limb{0} : limbs_of(i)[0]);
    (void)ec;
    out.append(std::string_view(buf, static_cast<std::size_t>(end - buf)));
    return;
  }
  // Base-10^19 digits, least significant first, by repeated division. A
  // value below 2^(64n) has at most 19.3n + 1 decimal digits, so 2n parts
  // hold them all.
  auto* rest = static_cast<Limb*>(allocate(sizeof(Limb) * 3 * std::size_t{n}));
  Limb* parts = rest + n;
  std::copy_n(limbs_of(i), n, rest);
  std::size_t part_count = 0;
  while (n > 0) {
    Limb remainder = 0;
    for (std::uint32_t k = n; k-- > 0;) {
      Wide cur = (static_cast<Wide>(remainder) << 64) | rest[k];
      rest[k] = static_cast<Limb>(cur / ten_19);
      remainder = static_cast<Limb>(cur % ten_19);
    }
    parts[part_count++] = remainder;
    while (n > 0 && rest[n - 1] == 0) --n;
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, parts[part_count - 1]);
  (void)ec;
  out.append(std::string_view(buf, static_cast<std::size_t>(end - buf)));
  for (std::size_t k = part_count - 1; k-- > 0;) {
    Limb part = parts[k];
    for (int pos = 18; pos >= 0; --pos) {
      buf[pos] = static_cast<char>('0' + part % 10);
      part /= 10;
    }
    out.append(std::string_view(buf, 19));
  }
  deallocate(rest);
}

Ref<Float> make_float(double v) {
  auto* f = static_cast<Float*>(allocate(sizeof(Float)));
  init_header(*f, Float::kind);
  f->value = v;
  return adopt(f);
}

}  // namespace rt
