// Tables: an ordered map with open addressing over a dense entry array.
// A name's position is the index of its entry, which stays fixed until a
// rebuild. The index array has a power-of-two capacity; hashes are read from
// the key (texts carry theirs), never recomputed by a search.
//
// Layout version: 0 while none is given (name resolution gives one, see
// names.h). The table sets it back to 0 at the one place where a name may
// change position: adding an entry (which may rebuild). Replacing the value
// of a present name, or emptying an entry, keeps positions and the version.
//
// An emptied entry (its value taken away) is a tombstone: it keeps its key
// and its index slot, so probes pass it, but no search finds it, and a store
// of its key adds a new entry. Making room drops it.
#pragma once

#include <cstdint>

#include "runtime/object.h"
#include "runtime/text.h"

namespace rt {

struct TableEntry {
  Held<Object> key;  // stays in the tombstone when the value is taken away
  std::uint64_t hash;
  Held<Object> value;  // null when taken away
};

struct Table : Object {
  static const Kind kind;
  std::uint32_t layout_version;
  bool all_keys_text;
  std::int64_t used;      // entries in use, tombstones included
  std::int64_t capacity;  // room in `entries`
  TableEntry* entries;
  std::int32_t* index;  // entry number + 1 per index slot, 0 for free
  std::uint64_t index_mask;
};

// A new, empty table with room for `expected` entries before it grows; its
// first room comes in the same block as the table itself.
Ref<Table> make_table(std::int64_t expected = 0);

namespace detail {
std::uint64_t other_key_hash(Object& key);
bool text_key_equal(const Object& entry_key, const Text& name);
// The searches off the fast path: comparing texts, a hash not known yet, a
// table with keys other than texts.
std::int64_t search_comparing(const Table& t, const Text& name, std::uint64_t hash);
std::int64_t search_slow(const Table& t, Text& name);
}  // namespace detail

// Hash of a table key (texts: their stored hash; Integers: by value).
inline std::uint64_t key_hash(Object& key) {
  if (key.kind == &Text::kind) return static_cast<Text&>(key).hash();
  return detail::other_key_hash(key);
}

// The search for text keys: the position of `name`'s entry that holds a
// value, or -1. The loop only compares addresses and hashes, so it calls
// nothing; the first other entry whose hash matches (another key, or the
// name's own tombstone) hands over to the comparing search, which starts
// again from the first slot and so finds the same entry it would.
inline std::int64_t search_text(const Table& t, const Text& name, std::uint64_t hash) {
  for (std::uint64_t i = hash & t.index_mask;; i = (i + 1) & t.index_mask) {
    std::int32_t slot = t.index[i];
    if (slot == 0) return -1;
    const TableEntry& e = t.entries[slot - 1];
    if (e.key == &name && e.value != nullptr) return slot - 1;
    if (e.hash == hash) [[unlikely]]
      return detail::search_comparing(t, name, hash);
  }
}
// The general search, for tables that hold keys other than texts.
std::int64_t search_general(const Table& t, Object& key, std::uint64_t hash);
// The search the table's keys call for.
inline std::int64_t search(const Table& t, Text& name) {
  if (!t.all_keys_text || name.hash_value == 0) [[unlikely]]
    return detail::search_slow(t, name);
  return search_text(t, name, name.hash_value);
}

// The value at a position, or null for a tombstone.
inline Object* value_at(const Table& t, std::int64_t position) { return t.entries[position].value; }
// The value under `name`, borrowed, or null.
inline Object* find(const Table& t, Text& name) {
  std::int64_t position = search(t, name);
  return position < 0 ? nullptr : value_at(t, position);
}

// Stores `value` under `key`, the sharing form: the table takes a hold of its
// own. The same value already there changes nothing; another value is
// replaced in place (position and layout version kept); otherwise the key is
// added.
void store(Table& t, Object& key, Object& value);
// The handing-over form: the table takes over the caller's hold.
void store_handing_over(Table& t, Object& key, Ref<Object> value);
// Takes the value away from `key`'s entry, which stays as a tombstone at its
// position (the version kept) until room is made; from then on the key is
// absent. False when the key holds no value.
bool take_away(Table& t, Object& key);

}  // namespace rt
