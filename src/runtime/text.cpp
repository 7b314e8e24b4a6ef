// Texts, the process-wide intern set, and the text builder.
//
// Invariants: a text is one block (header, `length` bytes, NUL); its stored
// hash is 0 or the hash of its bytes, and a computed hash is never 0. The
// intern set holds at most one text per byte sequence, each permanent and
// marked interned, with its hash computed, and never more than half full.
#include "runtime/text.h"

#include <charconv>
#include <cstddef>
#include <cstring>

#include "runtime/memory.h"

namespace rt {
namespace {

// Text is not standard-layout (its header lives in the base), which makes
// offsetof conditionally supported; GCC supports it for single inheritance
// without virtual bases, which is all a value type ever uses.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
constexpr std::size_t bytes_offset = offsetof(Text, bytes);
#pragma GCC diagnostic pop

Text* new_text(void* memory, std::string_view s, intptr_t holds) {
  auto* t = static_cast<Text*>(memory);
  init_header(*t, Text::kind, holds);
  t->length = static_cast<std::int64_t>(s.size());
  t->hash_value = 0;
  t->interned = false;
  char* dest = t->bytes;
  if (!s.empty()) std::memcpy(dest, s.data(), s.size());
  dest[s.size()] = '\0';
  return t;
}

std::size_t text_bytes(std::string_view s) { return bytes_offset + s.size() + 1; }

void release_text(Object& o) { deallocate(&o); }

void write_text(Object& o, TextBuilder& out) { out.append(static_cast<Text&>(o).view()); }

// Open addressing with linear probing; the hashes are well mixed already.
struct InternSet {
  Text** slots;
  std::size_t mask;  // slot count - 1; the count is a power of two
  std::size_t count;
};

// Constant-initialised and filled on the first intern, so the start costs nothing.
constinit InternSet interned_texts = {nullptr, 0, 0};

constexpr std::size_t first_intern_slots = 256;

Text** new_slots(std::size_t n) {
  auto** slots = static_cast<Text**>(allocate(n * sizeof(Text*)));
  for (std::size_t i = 0; i < n; ++i) slots[i] = nullptr;
  return slots;
}

// The slot holding the text equal to `s`, or the free slot where it belongs.
Text** intern_slot(InternSet& set, std::string_view s, std::uint64_t hash) {
  for (std::size_t i = hash & set.mask;; i = (i + 1) & set.mask) {
    Text* t = set.slots[i];
    if (t == nullptr || (t->hash_value == hash && t->view() == s)) return &set.slots[i];
  }
}

void grow_intern_set(InternSet& set) {
  Text** old = set.slots;
  std::size_t old_count = old == nullptr ? 0 : set.mask + 1;
  std::size_t n = old == nullptr ? first_intern_slots : old_count * 2;
  set.slots = new_slots(n);
  set.mask = n - 1;
  for (std::size_t i = 0; i < old_count; ++i) {
    if (Text* t = old[i]) *intern_slot(set, t->view(), t->hash_value) = t;
  }
  deallocate(old);
}

Text& intern_with_hash(std::string_view s, std::uint64_t hash) {
  InternSet& set = interned_texts;
  if (set.slots == nullptr) grow_intern_set(set);
  Text** slot = intern_slot(set, s, hash);
  if (*slot != nullptr) return **slot;
  if ((set.count + 1) * 2 > set.mask + 1) {
    grow_intern_set(set);
    slot = intern_slot(set, s, hash);
  }
  Text& t = make_permanent_text(s);
  t.hash_value = hash;
  t.interned = true;
  *slot = &t;
  ++set.count;
  return t;
}

constexpr std::uint64_t mix_a = 0x9e3779b97f4a7c15ULL;
constexpr std::uint64_t mix_b = 0xbf58476d1ce4e5b9ULL;
constexpr std::uint64_t mix_c = 0x94d049bb133111ebULL;

inline std::uint64_t absorb(std::uint64_t h, std::uint64_t word) {
  h = (h ^ word) * mix_b;
  return h ^ (h >> 29);
}

}  // namespace

const Kind Text::kind = {.name = "text",
                         .base = nullptr,
                         .release = release_text,
                         .add = nullptr,
                         .add_in_place = nullptr,
                         .next = nullptr,
                         .write_text = write_text,
                         .get_field = nullptr,
                         .set_field = nullptr,
                         .call = nullptr};

std::uint64_t Text::hash_bytes(std::string_view s) {
  // The length seeds the hash, so a short tail padded with zero bytes cannot
  // collide with a longer text that really ends in zero bytes.
  std::uint64_t h = mix_a ^ (static_cast<std::uint64_t>(s.size()) * mix_c);
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = absorb(h, word);
  }
  if (n > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, n);
    h = absorb(h, word);
  }
  h ^= h >> 31;
  h *= mix_c;
  h ^= h >> 32;
  // 0 marks "not computed yet".
  return h == 0 ? mix_a : h;
}

Ref<Text> make_text(std::string_view s) { return adopt(new_text(allocate(text_bytes(s)), s, 1)); }

Text& make_permanent_text(std::string_view s) {
  return *new_text(allocate_permanent(text_bytes(s)), s, immortal_holds);
}

Text& intern(std::string_view s) { return intern_with_hash(s, Text::hash_bytes(s)); }

Text& intern(Text& t) {
  if (t.interned) return t;
  return intern_with_hash(t.view(), t.hash());
}

bool texts_equal(const Text& a, const Text& b) {
  if (&a == &b) return true;
  if (a.length != b.length) return false;
  // Two names are equal only when they are one object.
  if (a.interned && b.interned) return false;
  if (a.hash_value != 0 && b.hash_value != 0 && a.hash_value != b.hash_value) return false;
  return std::memcmp(a.bytes, b.bytes, static_cast<std::size_t>(a.length)) == 0;
}

TextBuilder::~TextBuilder() {
  if (data_ != inline_) deallocate(data_);
}

void TextBuilder::grow(std::size_t need) {
  std::size_t capacity = capacity_ * 2;
  if (capacity < size_ + need) capacity = size_ + need;
  auto* data = static_cast<char*>(allocate(capacity));
  std::memcpy(data, data_, size_);
  if (data_ != inline_) deallocate(data_);
  data_ = data;
  capacity_ = capacity;
}

void TextBuilder::append(std::string_view s) {
  if (s.size() > capacity_ - size_) {
    // The piece may be part of this builder's own storage, which grow moves.
    const char* old = data_;
    bool own = s.data() >= old && s.data() < old + size_;
    std::size_t offset = own ? static_cast<std::size_t>(s.data() - old) : 0;
    grow(s.size());
    if (own) s = std::string_view(data_ + offset, s.size());
  }
  if (!s.empty()) std::memcpy(data_ + size_, s.data(), s.size());
  size_ += s.size();
}

void TextBuilder::append_decimal(std::int64_t n) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, n);
  append(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

void TextBuilder::append_value(Object& value) {
  if (value.kind->write_text != nullptr) {
    value.kind->write_text(value, *this);
    return;
  }
  append('<');
  append(value.kind->name);
  append(" value>");
}

void TextBuilder::append_quoted(std::string_view s) {
  append('\'');
  append(s);
  append('\'');
}

}  // namespace rt
