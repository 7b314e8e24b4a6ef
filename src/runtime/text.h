// Texts: immutable byte strings (UTF-8) that carry their hash, computed once
// on first need and stored, and an interned flag. Interned texts ("names")
// are the single shared instance of their value, so two names compare equal
// exactly when they are the same object. The names the program is known to
// use are made when it is compiled and interned from the start.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <type_traits>

#include "runtime/object.h"
#include "runtime/trailing.h"

namespace rt {

struct Text : Object {
  static const Kind kind;

  std::int64_t length;
  mutable std::uint64_t hash_value;  // 0 until computed
  bool interned;
  // `length` bytes, then a NUL for the C library. Seven fill the header's
  // last word, which would be padding.
  Trailing<char, 7> bytes;

  std::string_view view() const { return {bytes, static_cast<std::size_t>(length)}; }
  // The stored hash, computed on the first call.
  std::uint64_t hash() const {
    if (hash_value == 0) [[unlikely]]
      return compute_hash();
    return hash_value;
  }
  // Computes and stores the hash.
  std::uint64_t compute_hash() const;
  // Never 0. The same at compile time and at run time, so names written in
  // the code and in the constant store carry theirs ready-made.
  static constexpr std::uint64_t hash_bytes(std::string_view s);
};

namespace text_hash {
inline constexpr std::uint64_t mix_a = 0x9e3779b97f4a7c15ULL;
inline constexpr std::uint64_t mix_b = 0xbf58476d1ce4e5b9ULL;
inline constexpr std::uint64_t mix_c = 0x94d049bb133111ebULL;

// `n` (at most 8) bytes from `p` as a little-endian word, the rest zero.
constexpr std::uint64_t word_at(const char* p, std::size_t n) {
  std::uint64_t word = 0;
  if (std::is_constant_evaluated()) {
    for (std::size_t k = 0; k < n; ++k) word |= std::uint64_t{static_cast<unsigned char>(p[k])} << (8 * k);
  } else {
    __builtin_memcpy(&word, p, n);
  }
  return word;
}

constexpr std::uint64_t absorb(std::uint64_t h, std::uint64_t word) {
  h = (h ^ word) * mix_b;
  return h ^ (h >> 29);
}
}  // namespace text_hash

constexpr std::uint64_t Text::hash_bytes(std::string_view s) {
  using namespace text_hash;
  // The length seeds the hash, so a short tail padded with zero bytes cannot
  // collide with a longer text that really ends in zero bytes.
  std::uint64_t h = mix_a ^ (static_cast<std::uint64_t>(s.size()) * mix_c);
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) h = absorb(h, word_at(p, 8));
  if (n > 0) h = absorb(h, word_at(p, n));
  h ^= h >> 31;
  h *= mix_c;
  h ^= h >> 32;
  // 0 marks "not computed yet".
  return h == 0 ? mix_a : h;
}

// A name written in the code, with its hash worked out when the program is
// built: the template argument of `name`.
template <std::size_t N>
struct NameLiteral {
  char bytes[N];
  std::uint64_t hash;
  consteval NameLiteral(const char (&s)[N]) : bytes{}, hash(0) {
    for (std::size_t i = 0; i < N; ++i) bytes[i] = s[i];
    hash = Text::hash_bytes(view());
  }
  constexpr std::string_view view() const { return {bytes, N - 1}; }
};

// A new text with one hold for the caller.
Ref<Text> make_text(std::string_view s);
// A new text of `pieces` one after the other, with one hold for the caller.
Ref<Text> make_joined_text(std::initializer_list<std::string_view> pieces);
// A text that lives until the process ends (immortal, arena memory).
Text& make_permanent_text(std::string_view s);
// The single shared instance of `s`: made permanent and interned on first
// request, the same object afterwards. Its hash is computed here, once.
Text& intern(std::string_view s);
// The same for a text whose hash the caller knows: `hash` is `Text::hash_bytes(s)`.
Text& intern(std::string_view s, std::uint64_t hash);
// The interned instance equal to `t` (which may be `t` itself).
Text& intern(Text& t);

// The names the runtime itself uses. Each is laid out as a text in static
// storage when the program is compiled, already interned, so a run never
// makes, copies or looks them up. The program lays out its own the same way
// (`static_name_texts`) and hands them to the intern set through
// `program_name_set`.
inline constexpr std::string_view fixed_names[] = {
    "",           "@annotations", "@build",       "@builtins", "@cached",  "@description",
    "@doc",       "@file",        "@loader",      "@name",     "@package", "<bootstrap>",
    "<built-in>", "has_location", "initialising", "load_unit", "loader",   "make_description",
    "name",       "origin",       "print",
};
inline constexpr std::size_t fixed_count = sizeof fixed_names / sizeof fixed_names[0];

// The place of `s` in `list`, or the list's size.
template <std::size_t N>
constexpr std::size_t index_in(const std::string_view (&list)[N], std::string_view s) {
  for (std::size_t k = 0; k < N; ++k) {
    if (list[k] == s) return k;
  }
  return N;
}
// The place of `s` among the fixed names, or `fixed_count`.
constexpr std::size_t fixed_index(std::string_view s) { return index_in(fixed_names, s); }

// A text's block with room for the longest name laid out when the program is
// compiled: its bytes run on from the header's own into `rest`, which
// follows them with no gap.
inline constexpr std::size_t longest_fixed_name = 16;
struct FixedText {
  Text text;
  char rest[longest_fixed_name + 1 - sizeof(Text::bytes)];
};

// `s` as an interned, immortal text with its hash, in a block of its own.
constexpr FixedText fixed_text(std::string_view s) {
  FixedText f{};
  Object& header = f.text;
  header.kind = &Text::kind;
  header.holds = immortal_holds;
  f.text.length = static_cast<std::int64_t>(s.size());
  f.text.hash_value = Text::hash_bytes(s);
  f.text.interned = true;
  constexpr std::size_t in_header = sizeof f.text.bytes;
  for (std::size_t i = 0; i < s.size(); ++i) (i < in_header ? f.text.bytes[i] : f.rest[i - in_header]) = s[i];
  return f;
}

template <std::size_t N>
constexpr bool all_fit(const std::string_view (&list)[N]) {
  for (std::string_view n : list) {
    if (n.size() > longest_fixed_name) return false;
  }
  return true;
}
static_assert(all_fit(fixed_names), "every fixed name fits its room");
extern std::array<FixedText, fixed_count> fixed_texts;

// The fixed name at `k` (below `fixed_count`).
inline Text& fixed_name(std::size_t k) { return fixed_texts[k].text; }
// The fixed name `s`, where a constant is wanted: naming one that is not
// fixed reaches `not_a_fixed_name`, which is no constant, so it fails to
// compile there (and aborts where it runs).
[[noreturn]] void not_a_fixed_name();
constexpr Text* fixed_name_address(std::string_view s) {
  std::size_t k = fixed_index(s);
  if (k == fixed_count) not_a_fixed_name();
  return &fixed_texts[k].text;
}

// --- names another list lays out ------------------------------------------------------------------

// The names of `list` (an array of `std::string_view`), laid out as
// interned texts when the program is compiled.
template <const auto& list>
constinit inline std::array<FixedText, std::size(list)> static_name_texts = [] {
  static_assert(all_fit(list), "every name fits its room");
  std::array<FixedText, std::size(list)> texts = {};
  for (std::size_t k = 0; k < std::size(list); ++k) texts[k] = fixed_text(list[k]);
  return texts;
}();

// Names laid out when the program is compiled, as the intern set finds
// them: open addressing by hash with linear probing over `mask + 1` slots,
// a null slot ending the probe.
struct StaticNameSet {
  Text* const* slots;
  std::size_t mask;
};

template <const auto& list>
inline constexpr std::size_t static_slot_count = [] {
  std::size_t n = 2;
  while (n < 2 * std::size(list)) n *= 2;
  return n;
}();

template <const auto& list>
constinit inline std::array<Text*, static_slot_count<list>> static_name_slots = [] {
  constexpr std::size_t n = static_slot_count<list>;
  std::array<Text*, n> slots = {};
  // Which slots are taken, kept apart: comparing an address with null is no
  // constant expression in every build.
  std::array<bool, n> taken = {};
  for (std::size_t k = 0; k < std::size(list); ++k) {
    std::size_t i = Text::hash_bytes(list[k]) & (n - 1);
    while (taken[i]) i = (i + 1) & (n - 1);
    taken[i] = true;
    slots[i] = &static_name_texts<list>[k].text;
  }
  return slots;
}();

template <const auto& list>
inline constexpr StaticNameSet static_name_set = {static_name_slots<list>.data(),
                                                  static_slot_count<list> - 1};

// The names the program lays out for itself, none of them a fixed name; the
// intern set finds them as its own. Defined by the program.
extern const StaticNameSet program_name_set;

// The single shared instance of a name written in the code, as in
// `name<"print">()`: a fixed name is found when the program is compiled;
// any other is interned on the first call without hashing anything, and from
// then on costs one load.
template <NameLiteral S>
Text& name() {
  constexpr std::size_t k = fixed_index(S.view());
  if constexpr (k < fixed_count) {
    return fixed_name(k);
  } else {
    static constinit Text* interned_name = nullptr;
    if (interned_name == nullptr) [[unlikely]]
      interned_name = &intern(S.view(), S.hash);
    return *interned_name;
  }
}

// Equal bytes. Two names (interned texts) are equal only when they are one object.
inline bool texts_equal(const Text& a, const Text& b) {
  if (&a == &b) return true;
  if (a.length != b.length || (a.interned && b.interned)) return false;
  if (a.hash_value != 0 && b.hash_value != 0 && a.hash_value != b.hash_value) return false;
  return __builtin_memcmp(a.bytes, b.bytes, static_cast<std::size_t>(a.length)) == 0;
}

// Builds a text or an Output line. Short results stay in the builder's own
// storage, so a typical line costs no heap allocation.
class TextBuilder {
 public:
  TextBuilder() = default;
  TextBuilder(const TextBuilder&) = delete;
  TextBuilder& operator=(const TextBuilder&) = delete;
  ~TextBuilder();

  void append(std::string_view s);
  void append(char c) {
    if (size_ == capacity_) [[unlikely]]
      return append_growing(std::string_view(&c, 1));
    data_[size_++] = c;
  }
  void append_decimal(std::int64_t n);
  // The value's text form as an Output line shows it.
  void append_value(Object& value);
  // The text between single quotes.
  void append_quoted(std::string_view s);

  std::string_view view() const { return {data_, size_}; }
  Ref<Text> make() const { return make_text(view()); }

 private:
  void grow(std::size_t need);
  void append_growing(std::string_view s);
  char inline_[256];
  char* data_ = inline_;
  std::size_t size_ = 0;
  std::size_t capacity_ = sizeof inline_;
};

}  // namespace rt
