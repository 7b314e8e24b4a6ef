// Texts, the process-wide intern set, and the text builder.
//
// Invariants: a text is one block (header, `length` bytes, NUL); its stored
// hash is 0 or the hash of its bytes, and a computed hash is never 0. The
// intern set holds at most one text per byte sequence, each immortal (made
// when the program was compiled, or permanent) and marked interned, with its
// hash computed, and never more than half full.
#include "runtime/text.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdlib>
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

// --- the names made when the program is compiled ---------------------------------------------------

// The intern set starts with static slots holding the fixed names, so a run
// with few other names allocates nothing for them; a set that outgrows them
// moves to allocated slots.
constexpr std::size_t first_intern_slots = 128;
static_assert(fixed_count * 2 <= first_intern_slots);
static_assert(sizeof(Text) == bytes_offset + sizeof(Text::bytes), "the bytes end the header with no padding");

constinit std::array<Text*, first_intern_slots> first_slots = [] {
  std::array<Text*, first_intern_slots> slots = {};
  // Which slots are taken, kept apart: comparing an address with null is no
  // constant expression in every build.
  std::array<bool, first_intern_slots> taken = {};
  for (std::size_t k = 0; k < fixed_count; ++k) {
    std::size_t i = Text::hash_bytes(fixed_names[k]) & (first_intern_slots - 1);
    while (taken[i]) i = (i + 1) & (first_intern_slots - 1);
    taken[i] = true;
    slots[i] = &fixed_texts[k].text;
  }
  return slots;
}();
constinit InternSet interned_texts = {first_slots.data(), first_intern_slots - 1, fixed_count};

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
  std::size_t old_count = set.mask + 1;
  std::size_t n = old_count * 2;
  set.slots = new_slots(n);
  set.mask = n - 1;
  for (std::size_t i = 0; i < old_count; ++i) {
    if (Text* t = old[i]) *intern_slot(set, t->view(), t->hash_value) = t;
  }
  if (old != first_slots.data()) deallocate(old);
}

// The program's name equal to `s`, or null.
Text* program_name(std::string_view s, std::uint64_t hash) {
  const StaticNameSet& set = program_name_set;
  for (std::size_t i = hash & set.mask;; i = (i + 1) & set.mask) {
    Text* t = set.slots[i];
    if (t == nullptr || (t->hash_value == hash && t->view() == s)) return t;
  }
}

Text& intern_with_hash(std::string_view s, std::uint64_t hash) {
  InternSet& set = interned_texts;
  Text** slot = intern_slot(set, s, hash);
  if (*slot != nullptr) return **slot;
  if (Text* t = program_name(s, hash)) return *t;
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

}  // namespace

constinit std::array<FixedText, fixed_count> fixed_texts = [] {
  std::array<FixedText, fixed_count> texts = {};
  for (std::size_t k = 0; k < fixed_count; ++k) texts[k] = fixed_text(fixed_names[k]);
  return texts;
}();

const Kind Text::kind = {.name = "text", .release = release_text, .write_text = write_text};

std::uint64_t Text::compute_hash() const {
  hash_value = hash_bytes(view());
  return hash_value;
}

Ref<Text> make_text(std::string_view s) { return adopt(new_text(allocate(text_bytes(s)), s, 1)); }

Ref<Text> make_joined_text(std::initializer_list<std::string_view> pieces) {
  std::size_t length = 0;
  for (std::string_view piece : pieces) length += piece.size();
  auto* t = static_cast<Text*>(allocate(bytes_offset + length + 1));
  init_header(*t, Text::kind);
  t->length = static_cast<std::int64_t>(length);
  t->hash_value = 0;
  t->interned = false;
  char* dest = t->bytes;
  for (std::string_view piece : pieces) {
    if (!piece.empty()) std::memcpy(dest, piece.data(), piece.size());
    dest += piece.size();
  }
  *dest = '\0';
  return adopt(t);
}

Text& make_permanent_text(std::string_view s) {
  return *new_text(allocate_permanent(text_bytes(s)), s, immortal_holds);
}

void not_a_fixed_name() { std::abort(); }

Text& intern(std::string_view s) { return intern_with_hash(s, Text::hash_bytes(s)); }

Text& intern(std::string_view s, std::uint64_t hash) {
  assert(hash == Text::hash_bytes(s));
  return intern_with_hash(s, hash);
}

Text& intern(Text& t) {
  if (t.interned) return t;
  return intern_with_hash(t.view(), t.hash());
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

// The piece does not fit: the storage grows first.
[[gnu::noinline]] void TextBuilder::append_growing(std::string_view s) {
  // The piece may be part of this builder's own storage, which grow moves.
  const char* old = data_;
  bool own = s.data() >= old && s.data() < old + size_;
  std::size_t offset = own ? static_cast<std::size_t>(s.data() - old) : 0;
  grow(s.size());
  if (own) s = std::string_view(data_ + offset, s.size());
  std::memcpy(data_ + size_, s.data(), s.size());
  size_ += s.size();
}

// The copy comes last, so that it can be the call the function ends with.
void TextBuilder::append(std::string_view s) {
  if (s.size() > capacity_ - size_) [[unlikely]]
    return append_growing(s);
  char* dest = data_ + size_;
  size_ += s.size();
  if (!s.empty()) std::memcpy(dest, s.data(), s.size());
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
