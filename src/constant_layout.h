// The layout of a constant store when the program is compiled, and the
// digest that the layout and the store's test share.
//
// `program_store<units>` lays out, in static storage, every value the units'
// rows state: names are the names laid out with the program (its own or the
// runtime's), Integers the runtime's shared small ones, the empty sequence its
// own; texts and the other sequences are laid out here. Beside them it works out the store's codes and its
// digest, from the rows alone, predicting the bytes the objects hold in memory. The store's test reads those
// bytes (constants.cpp), so the two must agree on what each object contributes: `text_sum` and friends below.
//
// Invariant: an object laid out here is zero wherever the digest reads past
// its value (the rest of the word that holds a text's terminating NUL).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "constants.h"
#include "names.h"
#include "runtime/number.h"
#include "runtime/sequence.h"
#include "runtime/text.h"

namespace app::constant_layout {

// Called where a constant expression must fail: it is no constant, so the
// build stops there and names it.
void the_program_constants_break_their_layout(const char* why);

// --- the digest -----------------------------------------------------------------------------------

// Two running sums: `a` of every contribution, `b` of the successive values
// of `a`. A change of any single contribution changes `a`, and so the
// digest; `b` tells apart contributions that only changed places.
struct Digest {
  std::uint64_t a = 0x6a09e667f3bcc909ULL;
  std::uint64_t b = 0;

  constexpr void add(std::uint64_t s) {
    a += s;
    b += a;
  }
  // The two sums folded into one word, by steps that are bijections of each.
  constexpr std::uint64_t value() const {
    std::uint64_t h = std::rotl(a * 0x9fb21c651e98df25ULL, 29);
    return std::rotl((h ^ b) * 0x9fb21c651e98df25ULL, 31);
  }
};

// The `sizeof(Word)` bytes at `p` as a little-endian number (the program is
// built for x86-64 alone).
template <class Word>
inline Word load(const void* p) {
  Word w;
  __builtin_memcpy(&w, p, sizeof w);
  return w;
}

// The last `n % 8` bytes of the `n` at `p` (`n % 8` not 0), as a
// little-endian word padded with zeros, read without touching a byte
// outside the `n`: the word that ends them, shifted down; or, when all of
// them are fewer than 8, two loads that overlap, the byte they share being
// the same byte in the same place.
template <class Byte>
inline std::uint64_t tail_word(const Byte* p, std::size_t n) {
  std::size_t t = n % 8;
  if (n >= 8) return load<std::uint64_t>(p + n - 8) >> (8 * (8 - t));
  if (t >= 4) return load<std::uint32_t>(p) | std::uint64_t{load<std::uint32_t>(p + t - 4)} << (8 * (t - 4));
  if (t >= 2) return load<std::uint16_t>(p) | std::uint64_t{load<std::uint16_t>(p + t - 2)} << (8 * (t - 2));
  return static_cast<unsigned char>(p[0]);
}

// `n` bytes as little-endian words, the last one padded with zeros, into
// a digest (`Digest`, or the steps below).
template <class D, class Byte>
[[gnu::always_inline]] constexpr void add_bytes(D& d, const Byte* p, std::size_t n) {
  std::size_t whole = n / 8 * 8;
  if (std::is_constant_evaluated()) {
    for (std::size_t at = 0; at < n; at += 8) {
      std::uint64_t word = 0;
      for (std::size_t k = 0; k < 8 && at + k < n; ++k)
        word |= std::uint64_t{static_cast<unsigned char>(p[at + k])} << (8 * k);
      d.add(word);
    }
    return;
  }
  for (std::size_t at = 0; at < whole; at += 8) d.add(load<std::uint64_t>(p + at));
  if (whole != n) d.add(tail_word(p, n));
}

// A table's place and size and its name's size, as one word.
constexpr std::uint64_t table_word(const ConstantTable& t) {
  static_assert(offsetof(ConstantTable, count) == offsetof(ConstantTable, first) + 2);
  std::uint64_t place = std::is_constant_evaluated() ? std::uint64_t{t.first} | std::uint64_t{t.count} << 16
                                                     : load<std::uint32_t>(&t.first);
  return place | std::uint64_t{t.name.size()} << 32;
}

// The codes, then each table's place, size and name.
constexpr void add_codes_and_tables(Digest& d, std::span<const std::uint8_t> codes, std::uint16_t item_count,
                                    std::span<const ConstantTable> tables) {
  d.add(item_count);
  add_bytes(d, codes.data(), codes.size());
  for (const ConstantTable& t : tables) {
    d.add(table_word(t));
    add_bytes(d, t.name.data(), t.name.size());
  }
}

// Every text a store hands out lies in a block of at least this many bytes,
// zero after its NUL, so the test reads a short text's words in one go.
inline constexpr std::size_t text_block_bytes = 56;

// The words of a text from its name mark on, as memory holds them: the name
// mark, the bytes and the NUL, padded with zeros to a whole word, and to the
// end of the block.
constexpr std::size_t text_byte_words(std::size_t length) {
  constexpr std::size_t in_block = (text_block_bytes - 32) / 8;
  std::size_t needed = (length + 9) / 8;
  return needed > in_block ? needed : in_block;
}

// A text's contribution: its size, its stored hash and its byte words.
constexpr std::uint64_t text_sum(std::string_view s, bool interned) {
  std::uint64_t sum = s.size() + rt::Text::hash_bytes(s);
  std::size_t words = text_byte_words(s.size());
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t word = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      std::size_t at = 8 * w + k;  // 0 is the name mark, then the bytes, then the NUL
      unsigned char byte =
          at == 0 ? (interned ? 1 : 0) : (at - 1 < s.size() ? static_cast<unsigned char>(s[at - 1]) : 0);
      word |= std::uint64_t{byte} << (8 * k);
    }
    sum += word;
  }
  return sum;
}

// An Integer's size and capacity word, then its limbs. The shared small ones
// have room for one limb.
constexpr std::uint64_t small_integer_sum(std::int64_t v) {
  std::int32_t size = v < 0 ? -1 : (v > 0 ? 1 : 0);
  std::uint64_t sum = std::uint64_t{static_cast<std::uint32_t>(size)} | std::uint64_t{1} << 32;
  if (v != 0) sum += static_cast<std::uint64_t>(v < 0 ? -v : v);
  return sum;
}

// --- the layout -----------------------------------------------------------------------------------

// A text's block with room for `Room` bytes and the NUL, and at least
// `text_block_bytes` in all: the bytes run on from the header's own into
// `rest`, which follows them with no gap.
constexpr std::size_t rest_bytes(std::size_t room) {
  std::size_t past_header = text_block_bytes - sizeof(rt::Text);
  std::size_t needed = room + 1 > sizeof(rt::Text::bytes) ? room + 1 - sizeof(rt::Text::bytes) : 0;
  return needed > past_header ? needed : past_header;
}
template <std::size_t Room>
struct ConstantText {
  rt::Text text;
  char rest[rest_bytes(Room)];
};
static_assert(sizeof(ConstantText<0>) >= text_block_bytes);
static_assert(sizeof(rt::FixedText) >= text_block_bytes,
              "a static name's block holds the words the test reads");

// A sequence's block with room for `Room` items.
template <std::size_t Room>
struct ConstantSequence {
  rt::Sequence sequence;
  rt::Object* rest[Room > 1 ? Room - 1 : 1];
};
static_assert(sizeof(rt::Sequence) == sizeof(rt::Object) + sizeof(std::int64_t) + sizeof(rt::Object*),
              "a sequence's items end its header with no padding");

struct PlannedText {
  std::string_view bytes;
  bool interned;
};

// What the rows of `units` come to: the distinct texts and Integers, the
// sequences, the codes and the tables. Sized for the rows' worst case.
template <std::size_t Rows, std::size_t Items, std::size_t Units>
struct Plan {
  std::array<PlannedText, Rows + Items> texts = {};
  std::size_t text_count = 0;
  std::size_t plain_count = 0;  // texts that are no names
  std::array<std::int64_t, Rows + Items> integers = {};
  std::size_t integer_count = 0;
  std::array<std::size_t, Rows> sequence_sizes = {};  // of the non-empty sequences
  std::size_t sequence_count = 0;                     // non-empty ones
  bool has_empty_sequence = false;
  std::array<std::uint8_t, Rows + Items> codes = {};
  std::size_t item_count = 0;
  std::size_t code_count = 0;
  std::array<ConstantTable, Units> tables = {};
  std::size_t longest_plain = 0;
  std::size_t most_items = 0;
  const char* fault = nullptr;  // why the rows cannot be laid out, if they cannot

  constexpr std::size_t object_count() const {
    return text_count + integer_count + sequence_count + (has_empty_sequence ? 1 : 0);
  }
  constexpr std::size_t empty_sequence_code() const { return text_count + integer_count + sequence_count; }

  constexpr std::size_t text_code(std::string_view s, bool interned) {
    for (std::size_t k = 0; k < text_count; ++k) {
      if (texts[k].bytes == s && texts[k].interned == interned) return k;
    }
    if (interned && !is_static_name(s))
      fault = "every name of the constants must be laid out with the program";
    if (!interned) {
      ++plain_count;
      if (s.size() > longest_plain) longest_plain = s.size();
    }
    texts[text_count] = {s, interned};
    return text_count++;
  }
  constexpr std::size_t integer_code(std::int64_t v) {
    if (v < rt::detail::small_min || v > rt::detail::small_max) {
      fault = "the integer constants must be shared small ones";
      return 0;
    }
    for (std::size_t k = 0; k < integer_count; ++k) {
      if (integers[k] == v) return k;
    }
    integers[integer_count] = v;
    return integer_count++;
  }
};

// How many rows and sequence items `units` state.
template <const auto& units>
consteval std::size_t row_count() {
  std::size_t n = 0;
  for (const UnitConstants* unit : units) n += unit->rows.size();
  return n;
}
template <const auto& units>
consteval std::size_t item_total() {
  std::size_t n = 0;
  for (const UnitConstants* unit : units) {
    for (const ConstantRow& row : unit->rows) n += row.value.item_count;
  }
  return n;
}

constexpr bool is_text(ConstantKind k) { return k == ConstantKind::name || k == ConstantKind::text; }

// Calls `on_item` for every value that is no sequence and every item of a
// sequence, in the order of the units and their rows.
template <class Units, class OnItem>
constexpr void for_each_item(const Units& units, OnItem on_item) {
  for (const UnitConstants* unit : units) {
    for (const ConstantRow& row : unit->rows) {
      const ConstantValue& v = row.value;
      if (v.kind != ConstantKind::sequence) {
        on_item(ConstantItem{v.kind, v.text, v.integer});
        continue;
      }
      for (std::size_t i = 0; i < v.item_count; ++i) on_item(v.items[i]);
    }
  }
}

// Plans the rows of `units` into `plan`, which must have room for them; on
// rows that cannot be laid out, sets `plan.fault`. The texts first, the
// Integers next, the sequences last: a code is only known once every text and
// Integer is counted, so the rows are walked twice.
template <class P, class Units>
constexpr void fill_plan(P& plan, const Units& units) {
  std::size_t unit_count = std::size(units);
  for_each_item(units, [&](const ConstantItem& item) {
    if (is_text(item.kind)) plan.text_code(item.text, item.kind == ConstantKind::name);
  });
  for_each_item(units, [&](const ConstantItem& item) {
    if (item.kind == ConstantKind::integer) plan.integer_code(item.integer);
  });
  auto item_code = [&](const ConstantItem& item) -> std::uint8_t {
    std::size_t code = is_text(item.kind) ? plan.text_code(item.text, item.kind == ConstantKind::name)
                                          : plan.text_count + plan.integer_code(item.integer);
    return static_cast<std::uint8_t>(code);
  };
  // The sequences' items, then the tables' values.
  for (const UnitConstants* unit : units) {
    for (const ConstantRow& row : unit->rows) {
      const ConstantValue& v = row.value;
      if (v.kind != ConstantKind::sequence) continue;
      if (v.item_count == 0) {
        plan.has_empty_sequence = true;
        continue;
      }
      plan.sequence_sizes[plan.sequence_count++] = v.item_count;
      if (v.item_count > plan.most_items) plan.most_items = v.item_count;
      for (std::size_t i = 0; i < v.item_count; ++i) plan.codes[plan.code_count++] = item_code(v.items[i]);
    }
  }
  plan.item_count = plan.code_count;
  std::size_t next_sequence = plan.text_count + plan.integer_count;
  for (std::size_t u = 0; u < unit_count; ++u) {
    const UnitConstants& unit = *units[u];
    plan.tables[u] = {unit.table_name, static_cast<std::uint16_t>(plan.code_count),
                      static_cast<std::uint16_t>(unit.rows.size())};
    for (const ConstantRow& row : unit.rows) {
      const ConstantValue& v = row.value;
      std::size_t code;
      if (v.kind != ConstantKind::sequence) {
        code = item_code(ConstantItem{v.kind, v.text, v.integer});
      } else if (v.item_count == 0) {
        code = plan.empty_sequence_code();
      } else {
        code = next_sequence++;
      }
      plan.codes[plan.code_count++] = static_cast<std::uint8_t>(code);
    }
  }
  if (plan.object_count() > 256) plan.fault = "more objects than a code can name";
}

template <const auto& units>
consteval auto make_plan() {
  Plan<row_count<units>(), item_total<units>(), std::size(units)> plan;
  fill_plan(plan, units);
  if (plan.fault != nullptr) the_program_constants_break_their_layout(plan.fault);
  return plan;
}

// The digest of the store `plan` lays out, from the plan alone.
template <class P>
consteval std::uint64_t plan_digest(const P& plan) {
  Digest d;
  for (std::size_t k = 0; k < plan.text_count; ++k)
    d.add(text_sum(plan.texts[k].bytes, plan.texts[k].interned));
  for (std::size_t k = 0; k < plan.integer_count; ++k) d.add(small_integer_sum(plan.integers[k]));
  for (std::size_t k = 0; k < plan.sequence_count; ++k) d.add(plan.sequence_sizes[k]);
  if (plan.has_empty_sequence) d.add(0);
  add_codes_and_tables(d, std::span<const std::uint8_t>(plan.codes.data(), plan.code_count),
                       static_cast<std::uint16_t>(plan.item_count),
                       std::span<const ConstantTable>(plan.tables.data(), plan.tables.size()));
  return d.value();
}

template <const auto& units>
inline constexpr auto plan_of = make_plan<units>();

template <const auto& plan>
using TextBlock = ConstantText<plan.longest_plain>;
template <const auto& plan>
using SequenceBlock = ConstantSequence<plan.most_items>;

// The texts that are no names, in their blocks, with their hashes stored, so
// no run ever writes to them but for their holds.
template <const auto& plan>
consteval std::array<TextBlock<plan>, plan.plain_count> lay_out_texts() {
  std::array<TextBlock<plan>, plan.plain_count> texts = {};
  std::size_t p = 0;
  for (std::size_t k = 0; k < plan.text_count; ++k) {
    if (plan.texts[k].interned) continue;
    std::string_view s = plan.texts[k].bytes;
    TextBlock<plan>& t = texts[p++];
    rt::Object& header = t.text;
    header.kind = &rt::Text::kind;
    header.holds = rt::immortal_holds;
    t.text.length = static_cast<std::int64_t>(s.size());
    t.text.hash_value = rt::Text::hash_bytes(s);
    t.text.interned = false;
    constexpr std::size_t in_header = sizeof t.text.bytes;
    for (std::size_t i = 0; i < s.size(); ++i)
      (i < in_header ? t.text.bytes[i] : t.rest[i - in_header]) = s[i];
  }
  return texts;
}

// The sequences with their sizes; their items are set from the codes once
// the store has passed its test.
template <const auto& plan>
consteval std::array<SequenceBlock<plan>, plan.sequence_count> lay_out_sequences() {
  std::array<SequenceBlock<plan>, plan.sequence_count> sequences = {};
  for (std::size_t k = 0; k < plan.sequence_count; ++k) {
    rt::Object& header = sequences[k].sequence;
    header.kind = &rt::Sequence::kind;
    header.holds = rt::immortal_holds;
    sequences[k].sequence.size = static_cast<std::int64_t>(plan.sequence_sizes[k]);
  }
  return sequences;
}

template <const auto& plan>
constinit inline std::array<TextBlock<plan>, plan.plain_count> laid_out_texts = lay_out_texts<plan>();
template <const auto& plan>
constinit inline std::array<SequenceBlock<plan>, plan.sequence_count> laid_out_sequences =
    lay_out_sequences<plan>();

// Where each object stands: the codes name places in this array.
template <const auto& plan>
consteval std::array<rt::Object*, plan.object_count()> lay_out_objects() {
  std::array<rt::Object*, plan.object_count()> objects = {};
  std::size_t p = 0;
  for (std::size_t k = 0; k < plan.text_count; ++k) {
    objects[k] =
        plan.texts[k].interned ? static_name_address(plan.texts[k].bytes) : &laid_out_texts<plan>[p++].text;
  }
  for (std::size_t k = 0; k < plan.integer_count; ++k) {
    auto at = static_cast<std::size_t>(plan.integers[k] - rt::detail::small_min);
    objects[plan.text_count + k] = &rt::detail::small_integers[at];
  }
  for (std::size_t k = 0; k < plan.sequence_count; ++k) {
    objects[plan.text_count + plan.integer_count + k] = &laid_out_sequences<plan>[k].sequence;
  }
  if (plan.has_empty_sequence) objects[plan.empty_sequence_code()] = &rt::detail::empty_sequence_value;
  return objects;
}

template <const auto& plan>
inline constexpr std::array<rt::Object*, plan.object_count()> laid_out_objects = lay_out_objects<plan>();

template <const auto& plan>
inline constexpr auto laid_out_codes = [] {
  std::array<std::uint8_t, plan.code_count> codes = {};
  for (std::size_t k = 0; k < plan.code_count; ++k) codes[k] = plan.codes[k];
  return codes;
}();

template <const auto& plan>
inline constexpr auto laid_out_tables = plan.tables;

// --- the code the program's store unrolls -----------------------------------------------------------
//
// Loops over counts the layout knows, each unrolled whole by the compiler
// (`GCC unroll`): written as loops rather than as calls made for each
// count, they stay small until the inliner has done its work elsewhere.

inline std::uint64_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The running sums of a digest, each step made in its registers there and
// then: left to itself, the compiler keeps every value of `a` of an unrolled
// run to add them to `b` at the end, and runs out of registers.
struct DigestInSteps {
  Digest d;
  // A contribution of many words, `Digest::add` of their sum: each word is
  // added to `a` as it is read, and `end` adds `a` to `b`.
  void add_word(std::uint64_t word) {
    d.a += word;
    asm("" : "+r"(d.a));
  }
  void end() {
    d.b += d.a;
    asm("" : "+r"(d.b));
  }
  void add(std::uint64_t s) {
    add_word(s);
    end();
  }
};

// The test, the sequences' items and the tables of the store laid out for
// `units`, with what the layout knows worked in (`LaidOutStoreCode`). The
// digest is `compute_store_digest`'s, with two differences in how it gets
// there: a text's words past the one that holds its NUL are zero in the
// layout, so they are not read (a zero adds nothing); and each object adds
// its kind word as it stands, the kinds it should have being taken off once
// at the end of the objects, rather than one by one.
template <const auto& units>
struct UnrolledStore {
  static constexpr const auto& plan = plan_of<units>;
  static constexpr std::size_t first_integer = plan.text_count;
  static constexpr std::size_t first_sequence = first_integer + plan.integer_count;
  static constexpr std::size_t object_count = plan.object_count();
  static constexpr std::size_t unit_count = std::size(units);

  // How much the kinds of the objects from `first` to `last` (not included)
  // added to `b` of the digest beyond `a`: each one's to every value of `a`
  // from its own on.
  static constexpr std::uint64_t kind_weight(std::size_t first, std::size_t last) {
    std::uint64_t w = 0;
    for (std::size_t k = first; k < last; ++k) w += object_count - k;
    return w;
  }
  // The words of each text from its name mark on that hold the mark, its
  // bytes and its NUL.
  static constexpr auto text_words = [] {
    std::array<std::uint8_t, plan.text_count> words = {};
    for (std::size_t k = 0; k < plan.text_count; ++k) words[k] = (plan.texts[k].bytes.size() + 9) / 8;
    return words;
  }();
  // Where the items of each non-empty sequence begin among the codes.
  static constexpr auto first_items = [] {
    std::array<std::size_t, plan.sequence_count + 1> first = {};
    for (std::size_t k = 0; k < plan.sequence_count; ++k) first[k + 1] = first[k] + plan.sequence_sizes[k];
    return first;
  }();

  static std::uint64_t digest(const ConstantStore& s) {
    rt::Object* const* objects = s.objects.data();
    DigestInSteps d;
#pragma GCC unroll 256
    for (std::size_t k = 0; k < plan.text_count; ++k) {
      const rt::Object& o = *objects[k];
      const auto& t = static_cast<const rt::Text&>(o);
      const char* marked = reinterpret_cast<const char*>(&t.interned);
      d.add_word(address(o.kind));
      d.add_word(static_cast<std::uint64_t>(t.length));
      d.add_word(t.hash_value);
      for (std::size_t w = 0; w < text_words[k]; ++w) d.add_word(load<std::uint64_t>(marked + 8 * w));
      d.end();
    }
#pragma GCC unroll 256
    for (std::size_t k = 0; k < plan.integer_count; ++k) {
      const rt::Object& o = *objects[first_integer + k];
      const auto& i = static_cast<const rt::Integer&>(o);
      d.add_word(address(o.kind));
      d.add_word(load<std::uint64_t>(&i.size));  // the size and the capacity
      if (plan.integers[k] != 0) d.add_word(i.limbs[0]);
      d.end();
    }
#pragma GCC unroll 256
    for (std::size_t k = first_sequence; k < object_count; ++k) {
      const rt::Object& o = *objects[k];
      d.add_word(address(o.kind));
      d.add_word(static_cast<std::uint64_t>(static_cast<const rt::Sequence&>(o).size));
      d.end();
    }
    std::uint64_t text = address(&rt::Text::kind);
    std::uint64_t integer = address(&rt::Integer::kind);
    std::uint64_t sequence = address(&rt::Sequence::kind);
    d.d.a -= text * first_integer + integer * (first_sequence - first_integer) +
             sequence * (object_count - first_sequence);
    d.d.b -= text * kind_weight(0, first_integer) + integer * kind_weight(first_integer, first_sequence) +
             sequence * kind_weight(first_sequence, object_count);

    d.add(s.item_count);
    add_bytes(d, s.codes.data(), plan.code_count);
    const ConstantTable* tables = s.tables.data();
#pragma GCC unroll 64
    for (std::size_t u = 0; u < unit_count; ++u) {
      d.add(table_word(tables[u]));
      add_bytes(d, tables[u].name.data(), plan.tables[u].name.size());
    }
    return d.d.value();
  }

  static void link_items(const ConstantStore& s) {
    rt::Object* const* objects = s.objects.data();
    const std::uint8_t* codes = s.codes.data();
#pragma GCC unroll 256
    for (std::size_t k = 0; k < plan.sequence_count; ++k) {
      auto& sequence = static_cast<rt::Sequence&>(*objects[first_sequence + k]);
      for (std::size_t i = 0; i < plan.sequence_sizes[k]; ++i)
        sequence.items[i] = objects[codes[first_items[k] + i]];
    }
  }

  // Fills `table` from table `U`, when it is of that table's size.
  template <std::size_t U>
  static bool fill(const ConstantStore& s, std::span<rt::Object*> table) {
    constexpr std::size_t count = plan.tables[U].count;
    if (table.size() != count) return false;
    rt::Object* const* objects = s.objects.data();
    const std::uint8_t* codes = s.codes.data() + s.tables.data()[U].first;
#pragma GCC unroll 256
    for (std::size_t i = 0; i < count; ++i) table[i] = objects[codes[i]];
    return true;
  }

  static void fill_table(const ConstantStore& s, const UnitConstants& unit, std::span<rt::Object*> table,
                         FillTable otherwise) {
    bool filled = [&]<std::size_t... U>(std::index_sequence<U...>) {
      return ((&unit == units[U] && fill<U>(s, table)) || ...);
    }
    (std::make_index_sequence<unit_count>{});
    if (!filled) otherwise(s, unit, table);
  }
};

template <const auto& units>
inline constexpr LaidOutStoreCode unrolled_code = {
    .digest = &UnrolledStore<units>::digest,
    .link_items = &UnrolledStore<units>::link_items,
    .fill_table = &UnrolledStore<units>::fill_table,
};

// The program's store for `units`, a constant array of `const UnitConstants*`.
template <const auto& units>
inline constexpr ConstantStore program_store = [] {
  constexpr const auto& plan = plan_of<units>;
  return ConstantStore{
      .objects = laid_out_objects<plan>,
      .text_count = static_cast<std::uint16_t>(plan.text_count),
      .integer_count = static_cast<std::uint16_t>(plan.integer_count),
      .codes = laid_out_codes<plan>,
      .item_count = static_cast<std::uint16_t>(plan.item_count),
      .tables = laid_out_tables<plan>,
      .longest_text = static_cast<std::uint32_t>(
          plan.longest_plain > rt::longest_fixed_name ? plan.longest_plain : rt::longest_fixed_name),
      .largest_integer = 1,
      .most_items = static_cast<std::uint32_t>(plan.most_items),
      .digest = plan_digest(plan),
      .laid_out = &unrolled_code<units>,
  };
}();

}  // namespace app::constant_layout
