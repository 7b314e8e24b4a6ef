// The constant store's test, the preparation of unit constants from the store
// in use, and the constants shared by all units.
//
// Invariant: no value is handed out from a store before it has passed its
// test, and a store's sequences get their items, from its codes, only once
// it has; so every value handed out is one whose bytes the test has read.
#include "constants.h"

#include <cstring>

#include "constant_layout.h"
#include "runtime/number.h"
#include "runtime/process.h"

namespace app {
namespace {

const ConstantStore* store_in_use = nullptr;  // null: the program's own
bool store_tested = false;
SharedConstants shared_values = {};

// Every read of the store goes through here. The program's store is a
// constant of the build, so the compiler could fold reads of it into the
// code, and then the bytes the test reads in memory would not be the bytes
// handed out; the empty asm hides from the compiler what the pointer points
// to, so the test and the units read the same memory.
const ConstantStore& current_store() {
  const ConstantStore* s = store_in_use != nullptr ? store_in_use : &program_constant_store();
  asm("" : "+r"(s));
  return *s;
}

using constant_layout::address;

// What an object of the kind `expected` contributes besides its value: 0
// exactly when it is of that kind.
std::uint64_t kind_offset(const rt::Object& o, const rt::Kind& expected) {
  return address(o.kind) - address(&expected);
}

std::uint64_t word_at(const char* p) { return constant_layout::load<std::uint64_t>(p); }

// A text's contribution (constant_layout::text_sum): its size, stored hash,
// name mark, bytes and NUL, and the rest of its block. False when its size is
// past `longest`.
bool text_contribution(const rt::Object& o, std::uint32_t longest, std::uint64_t& sum) {
  const auto& t = static_cast<const rt::Text&>(o);
  auto length = static_cast<std::uint64_t>(t.length);
  if (length > longest) return false;
  // The name mark is the byte right before the text's bytes.
  static_assert(sizeof(t.interned) == 1);
  const char* marked = reinterpret_cast<const char*>(&t.interned);
  sum = kind_offset(o, rt::Text::kind) + length + t.hash_value + word_at(marked) + word_at(marked + 8) +
        word_at(marked + 16);
  std::size_t words = constant_layout::text_byte_words(length);
  for (std::size_t k = 3; k < words; ++k) [[unlikely]] sum += word_at(marked + 8 * k);
  return true;
}

// An Integer's: its size and capacity, then its limbs.
bool integer_contribution(const rt::Object& o, std::uint32_t largest, std::uint64_t& sum) {
  const auto& i = static_cast<const rt::Integer&>(o);
  std::uint32_t length = i.size < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(i.size))
                                    : static_cast<std::uint32_t>(i.size);
  if (length > largest || length > i.capacity) return false;
  const std::uint64_t* limbs = i.limbs;
  sum = kind_offset(o, rt::Integer::kind) +
        (std::uint64_t{static_cast<std::uint32_t>(i.size)} | std::uint64_t{i.capacity} << 32);
  for (std::uint32_t k = 0; k < length; ++k) sum += limbs[k];
  return true;
}

// A sequence's: its size. Its items are codes, which the digest covers apart.
bool sequence_contribution(const rt::Object& o, std::uint32_t most, std::uint64_t& sum) {
  const auto& s = static_cast<const rt::Sequence&>(o);
  if (s.size < 0 || static_cast<std::uint64_t>(s.size) > most) return false;
  sum = kind_offset(o, rt::Sequence::kind) + static_cast<std::uint64_t>(s.size);
  return true;
}

// --- what the units expect of a store that was not laid out from their rows ---------------------

const rt::Sequence& as_sequence(const rt::Object& o) { return static_cast<const rt::Sequence&>(o); }

// Every code names an object, the segments and the tables lie within the
// store, and the sequences' sizes add up to the codes of their items.
bool is_well_formed(const ConstantStore& s) {
  std::size_t objects = s.objects.size();
  if (objects > 256 || std::size_t{s.text_count} + s.integer_count > objects ||
      s.item_count > s.codes.size()) {
    return false;
  }
  for (std::uint8_t code : s.codes) {
    if (code >= objects) return false;
  }
  std::size_t items = 0;
  for (std::size_t k = std::size_t{s.text_count} + s.integer_count; k < objects; ++k) {
    if (s.objects[k]->kind != &rt::Sequence::kind) return false;
    items += static_cast<std::size_t>(as_sequence(*s.objects[k]).size);
  }
  if (items != s.item_count) return false;
  for (const ConstantTable& t : s.tables) {
    if (t.first < s.item_count || std::size_t{t.first} + t.count > s.codes.size()) return false;
  }
  return true;
}

// A name is the single shared instance of its bytes, its hash stored; a
// text that is no name has none stored or the right one.
bool is_sound_text(const rt::Object& o) {
  if (o.kind != &rt::Text::kind) return false;
  const auto& t = static_cast<const rt::Text&>(o);
  std::uint64_t hash = rt::Text::hash_bytes(t.view());
  if (!t.interned) return t.hash_value == 0 || t.hash_value == hash;
  return t.hash_value == hash && &rt::intern(t.view(), hash) == &o;
}

bool has_kind(const rt::Object& o, ConstantKind kind) {
  switch (kind) {
    case ConstantKind::name:
    case ConstantKind::text:
      return o.kind == &rt::Text::kind &&
             static_cast<const rt::Text&>(o).interned == (kind == ConstantKind::name);
    case ConstantKind::integer:
      return o.kind == &rt::Integer::kind;
    case ConstantKind::sequence:
      return o.kind == &rt::Sequence::kind;
  }
  return false;
}

// A table laid out from a unit's rows shares their name's bytes, so one
// comparison of addresses mostly finds it.
const ConstantTable* find_table(const ConstantStore& s, std::string_view name) {
  for (const ConstantTable& t : s.tables) {
    if (t.name.data() == name.data() && t.name.size() == name.size()) return &t;
  }
  for (const ConstantTable& t : s.tables) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// The objects of a well-formed store are what their segments say, and each
// unit finds its table there with a value of the kind each row states.
bool meets_expectations(const ConstantStore& s) {
  std::size_t first_sequence = std::size_t{s.text_count} + s.integer_count;
  for (std::size_t k = 0; k < s.text_count; ++k) {
    if (!is_sound_text(*s.objects[k])) return false;
  }
  for (std::size_t k = s.text_count; k < first_sequence; ++k) {
    if (s.objects[k]->kind != &rt::Integer::kind) return false;
  }
  // Where each sequence's item codes begin.
  std::uint16_t items_of[256] = {};
  for (std::size_t k = first_sequence, next = 0; k < s.objects.size(); ++k) {
    items_of[k] = static_cast<std::uint16_t>(next);
    next += static_cast<std::size_t>(as_sequence(*s.objects[k]).size);
  }
  for (const UnitConstants* unit : program_constant_units()) {
    const ConstantTable* t = find_table(s, unit->table_name);
    if (t == nullptr || t->count != unit->rows.size()) return false;
    for (std::size_t i = 0; i < t->count; ++i) {
      std::uint8_t code = s.codes[t->first + i];
      const ConstantValue& expected = unit->rows[i].value;
      if (!has_kind(*s.objects[code], expected.kind)) return false;
      if (expected.kind != ConstantKind::sequence) continue;
      if (static_cast<std::size_t>(as_sequence(*s.objects[code]).size) != expected.item_count) return false;
      for (std::size_t j = 0; j < expected.item_count; ++j) {
        if (!has_kind(*s.objects[s.codes[items_of[code] + j]], expected.items[j].kind)) return false;
      }
    }
  }
  return true;
}

// Gives each sequence its items, from the codes.
void link_items(const ConstantStore& s) {
  std::size_t next = 0;
  for (std::size_t k = std::size_t{s.text_count} + s.integer_count; k < s.objects.size(); ++k) {
    auto& sequence = static_cast<rt::Sequence&>(*s.objects[k]);
    rt::Object** items = sequence.items;
    for (std::int64_t i = 0; i < sequence.size; ++i) items[i] = s.objects[s.codes[next++]];
  }
}

[[noreturn]] void report_corruption() {
  static constexpr std::string_view line = "Error, corrupted constants object\n";
  (void)rt::write_best_effort(1, line);
  rt::abort_process();
}

// The store's first use in the process: its test, then its sequences' items.
[[gnu::noinline]] void test_store() {
  if (!constant_store_is_sound()) report_corruption();
  const ConstantStore& s = current_store();
  if (s.laid_out != nullptr) {
    s.laid_out->link_items(s);
  } else {
    link_items(s);
  }
  store_tested = true;
}

// The table for `unit` as the store names it, found by searching.
void fill_from_found_table(const ConstantStore& s, const UnitConstants& unit, std::span<rt::Object*> table) {
  const ConstantTable* t = find_table(s, unit.table_name);
  if (t == nullptr || t->count != table.size()) report_corruption();
  const std::uint8_t* codes = s.codes.data() + t->first;
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = s.objects[codes[i]];
}

}  // namespace

bool compute_store_digest(const ConstantStore& s, std::uint64_t& digest) {
  std::size_t first_integer = s.text_count;
  std::size_t first_sequence = first_integer + s.integer_count;
  if (first_sequence > s.objects.size()) return false;
  constant_layout::Digest d;
  std::uint64_t sum;
  for (std::size_t k = 0; k < first_integer; ++k) {
    if (!text_contribution(*s.objects[k], s.longest_text, sum)) return false;
    d.add(sum);
  }
  for (std::size_t k = first_integer; k < first_sequence; ++k) {
    if (!integer_contribution(*s.objects[k], s.largest_integer, sum)) return false;
    d.add(sum);
  }
  for (std::size_t k = first_sequence; k < s.objects.size(); ++k) {
    if (!sequence_contribution(*s.objects[k], s.most_items, sum)) return false;
    d.add(sum);
  }
  constant_layout::add_codes_and_tables(d, s.codes, s.item_count, s.tables);
  digest = d.value();
  return true;
}

void use_constant_store(const ConstantStore& store) {
  store_in_use = &store;
  store_tested = false;
}

bool constant_store_is_sound() {
  const ConstantStore& s = current_store();
  std::uint64_t digest;
  if (s.laid_out != nullptr) {
    digest = s.laid_out->digest(s);
  } else if (!compute_store_digest(s, digest)) {
    return false;
  }
  if (digest != s.digest) return false;
  // The program's own store was laid out from the units' rows when the
  // program was compiled, so it meets their expectations; its digest shows
  // it still holds what it was laid out with.
  if (&s == &program_constant_store()) return true;
  return is_well_formed(s) && meets_expectations(s);
}

void prepare_shared_constants() {
  if (shared_values.zero != nullptr) return;
  rt::Object* values[shared::constant_count];
  prepare_unit_constants(shared::constants, values);
  shared_values.zero = &rt::as<rt::Integer>(*values[shared::zero]);
  shared_values.one = &rt::as<rt::Integer>(*values[shared::one]);
  shared_values.empty_sequence = &rt::as<rt::Sequence>(*values[shared::empty_sequence]);
  shared_values.empty_text = &rt::as<rt::Text>(*values[shared::empty_text]);
}

const SharedConstants& shared_constants() { return shared_values; }

void prepare_unit_constants(const UnitConstants& unit, std::span<rt::Object*> table) {
  if (!store_tested) [[unlikely]]
    test_store();
  const ConstantStore& s = current_store();
  if (s.laid_out != nullptr) return s.laid_out->fill_table(s, unit, table, fill_from_found_table);
  fill_from_found_table(s, unit, table);
}

}  // namespace app
