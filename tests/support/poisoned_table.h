// A table whose storage is swapped for a stand-in while a lookup runs, so that a test sees from
// outside whether the lookup searched the table or read an entry of it: a search or read that
// should not happen makes the lookup's result differ. Nothing in the code under test counts or
// branches for it, so the path measured is the path shipped.
//
// Two poisons:
// - `PoisonedTable::blind_search(table)`: the index is swapped for an all-free one of the same size,
//   so every search of `table` finds nothing, while a read at a position still sees the real entry.
//   A lookup of a present name that still returns its value read it without a search.
// - `PoisonedTable::decoy(table, name, value)`: the entries and the index are swapped, so a search
//   for `name`, and a read at any position below `table.used`, find `value` under `name`. A lookup
//   that does not return `value` neither searched `table` for `name` nor read an entry of it.
//
// Invariant: the layout version, the key test and the counts stay the table's own, and the real
// storage is back when the object goes. While it lives, only lookups may touch the table: a store
// or a take-away would write into the stand-in.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/object.h"
#include "runtime/table.h"
#include "runtime/text.h"

namespace test {

class PoisonedTable {
 public:
  [[nodiscard]] static PoisonedTable blind_search(rt::Table& table) { return PoisonedTable(table); }

  [[nodiscard]] static PoisonedTable decoy(rt::Table& table, rt::Text& name, rt::Object& value) {
    return PoisonedTable(table, name, value);
  }

  PoisonedTable(const PoisonedTable&) = delete;
  PoisonedTable& operator=(const PoisonedTable&) = delete;
  ~PoisonedTable() {
    table_.entries = real_entries_;
    table_.index = real_index_;
  }

 private:
  explicit PoisonedTable(rt::Table& table)
      : table_(table),
        real_entries_(table.entries),
        real_index_(table.index),
        index_(static_cast<std::size_t>(table.index_mask + 1), 0) {
    table.index = index_.data();
  }
  PoisonedTable(rt::Table& table, rt::Text& name, rt::Object& value) : PoisonedTable(table) {
    entries_.assign(static_cast<std::size_t>(table.used > 0 ? table.used : 1),
                    rt::TableEntry{&name, name.hash(), &value});
    index_[name.hash() & table.index_mask] = 1;
    table.entries = entries_.data();
  }

  rt::Table& table_;
  rt::TableEntry* real_entries_;
  std::int32_t* real_index_;
  std::vector<rt::TableEntry> entries_;  // the decoy's entries, when it has them
  std::vector<std::int32_t> index_;      // free slots only, but for the decoy's one
};

}  // namespace test
