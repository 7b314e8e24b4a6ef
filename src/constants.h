// Unit constants: how a unit states them, the constant store that holds
// them, the store's test, and the preparation of a unit's table from it.
//
// Each unit states its constants once, as rows that pair an index with a
// value (`ConstantRow`). The program's store is laid out from those rows when
// the program is compiled (constant_layout.h): the very objects it hands out
// live in static storage, and a digest of every byte that decides them is
// worked out with them. The store's first use in a process tests it: the
// digest again, over the objects as they stand in memory, so a byte changed
// in any value handed out fails the test. A store that fails writes "Error,
// corrupted constants object" on standard output and aborts before any unit
// runs. Constants are immortal and never change once their table is filled.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "runtime/number.h"
#include "runtime/object.h"
#include "runtime/sequence.h"
#include "runtime/text.h"

namespace app {

// --- how a unit states its constants --------------------------------------------------------------

enum class ConstantKind : std::uint8_t { name, text, integer, sequence };

// A value that may stand on its own or as an item of a sequence.
struct ConstantItem {
  ConstantKind kind;
  std::string_view text;     // a name's or a text's bytes
  std::int64_t integer = 0;  // an integer's value
};

// A sequence of constants holds at most this many items; none nests another.
inline constexpr std::size_t most_constant_items = 4;

struct ConstantValue {
  ConstantKind kind;
  std::string_view text;
  std::int64_t integer = 0;
  std::array<ConstantItem, most_constant_items> items = {};
  std::size_t item_count = 0;

  constexpr ConstantValue(ConstantItem item) : kind(item.kind), text(item.text), integer(item.integer) {}
  constexpr ConstantValue(ConstantKind k, std::array<ConstantItem, most_constant_items> i, std::size_t n)
      : kind(k), items(i), item_count(n) {}
};

// A name: the single shared instance of its text.
constexpr ConstantItem name(std::string_view s) { return {ConstantKind::name, s}; }
// A plain text.
constexpr ConstantItem text(std::string_view s) { return {ConstantKind::text, s}; }
constexpr ConstantItem integer(std::int64_t v) { return {ConstantKind::integer, {}, v}; }
// A fixed sequence of the items given.
template <class... Items>
constexpr ConstantValue sequence(Items... items) {
  static_assert(sizeof...(items) <= most_constant_items, "a constant sequence of too many items");
  return ConstantValue(ConstantKind::sequence, {ConstantItem(items)...}, sizeof...(items));
}

// One constant: its index in the unit's table and its value.
struct ConstantRow {
  std::size_t index;
  ConstantValue value;
};

// A unit's constants: the name of its table in the store and its rows.
struct UnitConstants {
  std::string_view table_name;
  std::span<const ConstantRow> rows;
};

// The rows of a unit, checked when the program is compiled: row k has index
// k, so each index names exactly the value beside it.
//
// (`rows_out_of_order` is no constant expression: reaching it stops the build there.)
void rows_out_of_order();
template <std::size_t N>
consteval UnitConstants unit_constants(std::string_view table_name, const ConstantRow (&rows)[N]) {
  for (std::size_t k = 0; k < N; ++k) {
    if (rows[k].index != k) rows_out_of_order();
  }
  return {table_name, rows};
}

// --- the constants shared by all units ------------------------------------------------------------

namespace shared {
enum Constant : std::size_t { zero, one, empty_sequence, empty_text, constant_count };
inline constexpr ConstantRow constant_rows[] = {
    {zero, integer(0)},
    {one, integer(1)},
    {empty_sequence, sequence()},
    {empty_text, text("")},
};
// The store's name of their table; no unit can have it as its run-time name.
inline constexpr UnitConstants constants = unit_constants("(shared)", constant_rows);
}  // namespace shared

// The constants shared by all units; prepared once, after the store's test.
struct SharedConstants {
  rt::Integer* zero;
  rt::Integer* one;
  rt::Sequence* empty_sequence;
  rt::Text* empty_text;
};
// Idempotent; the first call tests the store.
void prepare_shared_constants();
// Null fields until `prepare_shared_constants` has run.
const SharedConstants& shared_constants();

// --- the constant store ---------------------------------------------------------------------------

// One unit's table: its values are the store's objects at the codes
// `codes[first]` to `codes[first + count - 1]`.
struct ConstantTable {
  std::string_view name;
  std::uint16_t first;
  std::uint16_t count;
};

// Every value a store hands out is one of its `objects`: first the texts
// (names and plain texts), then the Integers, then the sequences. A code is a
// place in `objects`. The codes begin with the items of the sequences, in the
// order of the sequences, and go on with the tables' values.
//
// `digest` is worked out when the store is made, over what decides each
// value: a text's size, stored hash, name mark and bytes; an Integer's size
// and limbs; a sequence's size; every object's kind; the codes; the tables'
// names and places. The limits bound what its test reads.
struct ConstantStore;

// What a store laid out when the program is compiled (constant_layout.h)
// does with itself, every count and size of its layout worked into the code:
// no loop, no limit check, and each text read only as far as its bytes go.
// Each reads the store's parts through the store it is handed, as the units
// do, so what it tests is what they are handed.
using FillTable = void (*)(const ConstantStore& store, const UnitConstants& unit,
                           std::span<rt::Object*> table);
struct LaidOutStoreCode {
  // The digest of `store` as it stands now: `compute_store_digest`'s.
  std::uint64_t (*digest)(const ConstantStore& store);
  // Gives each sequence its items, from the codes.
  void (*link_items)(const ConstantStore& store);
  // Fills `table` from the store's table for `unit` when `unit` is one the
  // store was laid out from and `table` its size; else leaves it to
  // `otherwise`, called with the same.
  void (*fill_table)(const ConstantStore& store, const UnitConstants& unit, std::span<rt::Object*> table,
                     FillTable otherwise);
};

struct ConstantStore {
  std::span<rt::Object* const> objects;
  std::uint16_t text_count;
  std::uint16_t integer_count;
  std::span<const std::uint8_t> codes;
  std::uint16_t item_count;  // the codes of the sequences' items
  std::span<const ConstantTable> tables;
  std::uint32_t longest_text;     // bytes
  std::uint32_t largest_integer;  // limbs
  std::uint32_t most_items;
  std::uint64_t digest;
  // Set only on a store laid out when the program is compiled, for that
  // very store; others are tested and read by the loops of constants.cpp.
  const LaidOutStoreCode* laid_out = nullptr;
};

// The store's digest as its objects and codes stand now; false when a size
// is past the store's limits (the store is corrupted then).
[[nodiscard]] bool compute_store_digest(const ConstantStore& store, std::uint64_t& digest);

// The program's own store and the units it serves, laid out with the program's units.
const ConstantStore& program_constant_store();
std::span<const UnitConstants* const> program_constant_units();

// Uses `store` from now on; it is tested at its own first use (the process
// start's seam: tests hand it others, borrowed for the rest of the process).
// A store other than the program's own is also checked against what the
// units expect: every table there, with a value of the kind each row states
// at each index, every name the single shared instance of its bytes, every
// stored hash that of its bytes, every code a place among its objects.
void use_constant_store(const ConstantStore& store);

// The whole test of the store in use, as its first use makes it.
[[nodiscard]] bool constant_store_is_sound();

// Fills `table` in index order from the store's table for `unit`. A store
// without that table, or with one of another size, is corrupted.
void prepare_unit_constants(const UnitConstants& unit, std::span<rt::Object*> table);

}  // namespace app
