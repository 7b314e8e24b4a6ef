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

// The names the runtime and the program's units use. Each is laid out as a
// text in static storage when the program is compiled, already interned, so
// a run never makes, copies or looks them up.
inline constexpr std::string_view fixed_names[] = {
    "",
    "@annotations",
    "@build",
    "@builtins",
    "@cached",
    "@description",
    "@doc",
    "@file",
    "@loader",
    "@name",
    "@package",
    "<bootstrap>",
    "<built-in>",
    "<main>",
    "HEHEHEH",
    "has_location",
    "helper",
    "i",
    "initialising",
    "load_unit",
    "loader",
    "main",
    "make_description",
    "name",
    "o",
    "ooo",
    "origin",
    "print",
    "result",
    "secret_function",
    "secret_logic",
    "sum",
    "utils",
    "x",
};
inline constexpr std::size_t fixed_count = sizeof fixed_names / sizeof fixed_names[0];

// The place of `s` among the fixed names, or `fixed_count`.
constexpr std::size_t fixed_index(std::string_view s) {
  for (std::size_t k = 0; k < fixed_count; ++k) {
    if (fixed_names[k] == s) return k;
  }
  return fixed_count;
}

// A text's block with room for the longest fixed name: its bytes run on from
// the header's own into `rest`, which follows them with no gap.
inline constexpr std::size_t longest_fixed_name = 16;
struct FixedText {
  Text text;
  char rest[longest_fixed_name + 1 - sizeof(Text::bytes)];
};
static_assert(
    [] {
      for (std::string_view n : fixed_names) {
        if (n.size() > longest_fixed_name) return false;
      }
      return true;
    }(),
    "every fixed name fits its room");
extern std::array<FixedText, fixed_count> fixed_texts;

// The fixed name at `k` (below `fixed_count`).
inline Text& fixed_name(std::size_t k) { return fixed_texts[k].text; }
// The fixed name `s`, where a constant is wanted: naming one that is not
// fixed is no constant, so it fails to compile there.
constexpr Text* fixed_name_address(std::string_view s) { return &fixed_texts[fixed_index(s)].text; }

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
  void append(char c) { append(std::string_view(&c, 1)); }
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
