// Texts: immutable byte strings (UTF-8) that carry their hash, computed once
// on first need and stored, and an interned flag. Interned texts ("names")
// are the single shared instance of their value, so two names compare equal
// exactly when they are the same object.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/object.h"

namespace rt {

struct Text : Object {
  static const Kind kind;

  std::int64_t length;
  mutable std::uint64_t hash_value;  // 0 until computed
  bool interned;
  char bytes[1];  // `length` bytes follow, then a NUL for the C library

  std::string_view view() const { return {bytes, static_cast<std::size_t>(length)}; }
  // The stored hash, computed on the first call.
  std::uint64_t hash() const {
    if (hash_value == 0) hash_value = hash_bytes(view());
    return hash_value;
  }
  static std::uint64_t hash_bytes(std::string_view s);
};

// A new text with one hold for the caller.
Ref<Text> make_text(std::string_view s);
// A text that lives until the process ends (immortal, arena memory).
Text& make_permanent_text(std::string_view s);
// The single shared instance of `s`: made permanent and interned on first
// request, the same object afterwards. Its hash is computed here, once.
Text& intern(std::string_view s);
// The interned instance equal to `t` (which may be `t` itself).
Text& intern(Text& t);

bool texts_equal(const Text& a, const Text& b);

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
  char inline_[256];
  char* data_ = inline_;
  std::size_t size_ = 0;
  std::size_t capacity_ = sizeof inline_;
};

}  // namespace rt
