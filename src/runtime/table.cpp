// Tables: the dense entry array in insertion order, the open-addressing index
// over it, and the stores, searches and take-aways.
//
// Invariants: the index has a power-of-two slot count and holds exactly one
// slot per entry in use (tombstones included), so it is never more than 2/3
// full and every probe ends at a free slot. `capacity` is 2/3 of the slot
// count. Every search and store passes over tombstones, so at most one entry
// with a value answers to a key. The entries and the index share one block,
// which, until the table first needs more room, lies in the table's own block
// right behind its header. An entry's hash is the key's `key_hash`. The table
// holds one hold on every key (tombstones' included) and on every value that
// was not taken away.
#include "runtime/table.h"

#include <cstring>

#include "runtime/memory.h"
#include "runtime/number.h"

namespace rt {
namespace {

constexpr std::uint64_t first_index_slots = 8;

constexpr std::int64_t entries_for(std::uint64_t slots) { return static_cast<std::int64_t>(slots * 2 / 3); }

// The entries and the index share one block: `entries_for(slots)` entries,
// then `slots` index slots, all free.
constexpr std::size_t block_bytes(std::uint64_t slots) {
  return static_cast<std::size_t>(entries_for(slots)) * sizeof(TableEntry) + slots * sizeof(std::int32_t);
}

// The block made with the table itself, right behind its header.
TableEntry* inline_block(Table& t) { return reinterpret_cast<TableEntry*>(&t + 1); }

// Lays the entries and the index over `block`, with room for `slots` slots.
void lay_out(Table& t, void* block, std::uint64_t slots) {
  t.capacity = entries_for(slots);
  t.entries = static_cast<TableEntry*>(block);
  t.index = reinterpret_cast<std::int32_t*>(t.entries + t.capacity);
  t.index_mask = slots - 1;
  std::memset(t.index, 0, slots * sizeof(std::int32_t));
}

void give_back_block(Table& t, TableEntry* entries) {
  if (entries != inline_block(t)) deallocate(entries);
}

// Linear probing: the hashes of every key kind are well mixed.
void enter_in_index(Table& t, std::int64_t position) {
  std::uint64_t i = t.entries[position].hash & t.index_mask;
  while (t.index[i] != 0) i = (i + 1) & t.index_mask;
  t.index[i] = static_cast<std::int32_t>(position + 1);
}

[[gnu::noinline]] bool keys_equal(Object& a, Object& b) {
  if (&a == &b) return true;
  if (a.kind != b.kind) return false;
  if (a.kind == &Text::kind) return texts_equal(static_cast<Text&>(a), static_cast<Text&>(b));
  if (a.kind == &Integer::kind) return compare(static_cast<Integer&>(a), static_cast<Integer&>(b)) == 0;
  return false;
}

std::int64_t search_key(const Table& t, Object& key, std::uint64_t hash) {
  if (t.all_keys_text && key.kind == &Text::kind) return search_text(t, static_cast<Text&>(key), hash);
  return search_general(t, key, hash);
}

std::int64_t count_emptied(const Table& t) {
  std::int64_t n = 0;
  for (std::int64_t i = 0; i < t.used; ++i) n += t.entries[i].value == nullptr;
  return n;
}

// Makes room for one more entry: drops the emptied entries and, unless that
// frees at least half the room, doubles the index as well. (Dropping a
// single emptied entry each time the array fills would make a run of
// take-away-then-add quadratic.) Positions may change: the caller resets the
// layout version. Returns the old entry array, whose dropped keys the caller
// gives up with `finish_room` once the table is whole again.
TableEntry* make_room(Table& t) {
  std::int64_t live = t.used - count_emptied(t);
  std::uint64_t slots = t.index_mask + 1;
  if (live * 2 > t.capacity) slots *= 2;

  TableEntry* old = t.entries;
  std::int64_t old_used = t.used;
  lay_out(t, allocate(block_bytes(slots)), slots);
  t.used = 0;
  for (std::int64_t i = 0; i < old_used; ++i) {
    if (old[i].value == nullptr) continue;
    t.entries[t.used] = old[i];
    enter_in_index(t, t.used++);
  }
  return old;
}

// A dropped key's release may run code that reads the table, so it comes last.
void finish_room(Table& t, TableEntry* old, std::int64_t old_used) {
  for (std::int64_t i = 0; i < old_used; ++i) {
    if (old[i].value == nullptr) give_up_hold(*old[i].key);
  }
  give_back_block(t, old);
}

// The value of an entry found by a store: the same value changes nothing,
// another replaces it in place. `value` comes with a hold for the table.
[[gnu::noinline]] void replace_value(TableEntry& e, Object& value) {
  Object* old = e.value;
  if (old == &value) {
    // Already held by the table, so this never reaches 0.
    give_up_hold(value);
    return;
  }
  e.value = &value;
  // Last: the old value's release may run code that uses this table.
  give_up_hold_if_any(old);
}

// A new entry for a table that is full: room first, then the entry.
[[gnu::noinline]] void add_to_full(Table& t, Object& key, std::uint64_t hash, Object& value) {
  std::int64_t old_used = t.used;
  TableEntry* old = make_room(t);
  t.entries[t.used] = TableEntry{&key, hash, &value};
  enter_in_index(t, t.used++);
  finish_room(t, old, old_used);
}

// A new entry at the free index slot `i`. `value` comes with a hold for the
// table.
[[gnu::always_inline]] inline void add_entry(Table& t, std::uint64_t i, Object& key, std::uint64_t hash,
                                             Object& value) {
  take_hold(key);
  if (key.kind != &Text::kind) t.all_keys_text = false;
  t.layout_version = 0;
  if (t.used == t.capacity) [[unlikely]]
    return add_to_full(t, key, hash, value);
  t.entries[t.used] = TableEntry{&key, hash, &value};
  t.index[i] = static_cast<std::int32_t>(++t.used);
}

// The store of a key whose hash an entry of another key shares: that key may
// still be equal (a text equal to a name), so the search compares them.
[[gnu::noinline]] void store_sharing_hash(Table& t, Object& key, std::uint64_t hash, Object& value) {
  std::uint64_t i = hash & t.index_mask;
  for (std::int32_t slot; (slot = t.index[i]) != 0; i = (i + 1) & t.index_mask) {
    TableEntry& e = t.entries[slot - 1];
    if (e.value != nullptr && (e.key == &key || (e.hash == hash && keys_equal(*e.key, key))))
      return replace_value(e, value);
  }
  add_entry(t, i, key, hash, value);
}

// The store of any key, or of a text whose hash is not known yet; `value`
// comes with a hold for the table. One probe finds the key or, when it is
// absent, the free index slot that takes it; only a shared hash needs the
// comparing search.
[[gnu::noinline]] void store_any(Table& t, Object& key, Object& value) {
  std::uint64_t hash = key_hash(key);
  std::uint64_t i = hash & t.index_mask;
  for (std::int32_t slot; (slot = t.index[i]) != 0; i = (i + 1) & t.index_mask) {
    TableEntry& e = t.entries[slot - 1];
    if (e.key == &key && e.value != nullptr) return replace_value(e, value);
    if (e.hash == hash) return store_sharing_hash(t, key, hash, value);
  }
  add_entry(t, i, key, hash, value);
}

// The store itself. The common case, a text key with its hash known that is
// new to the table, calls nothing, so it saves no registers; every other
// case leaves by a tail call.
void store_held(Table& t, Object& key, Object& value) {
  if (key.kind != &Text::kind) [[unlikely]]
    return store_any(t, key, value);
  std::uint64_t hash = static_cast<Text&>(key).hash_value;
  if (hash == 0) [[unlikely]]
    return store_any(t, key, value);
  std::uint64_t i = hash & t.index_mask;
  for (std::int32_t slot; (slot = t.index[i]) != 0; i = (i + 1) & t.index_mask) {
    TableEntry& e = t.entries[slot - 1];
    if (e.key == &key && e.value != nullptr) return replace_value(e, value);
    if (e.hash == hash) return store_sharing_hash(t, key, hash, value);
  }
  take_hold(key);
  t.layout_version = 0;
  if (t.used == t.capacity) [[unlikely]]
    return add_to_full(t, key, hash, value);
  t.entries[t.used] = TableEntry{&key, hash, &value};
  t.index[i] = static_cast<std::int32_t>(++t.used);
}

void release_table(Object& o) {
  auto& t = static_cast<Table&>(o);
  TableEntry* entries = t.entries;
  std::int64_t used = t.used;
  // Whatever a release below runs finds the table empty.
  t.used = 0;
  for (std::int64_t i = 0; i < used; ++i) {
    give_up_hold(*entries[i].key);
    give_up_hold_if_any(entries[i].value);
  }
  give_back_block(t, entries);
  deallocate(&t);
}

}  // namespace

const Kind Table::kind = {.name = "table", .release = release_table};

Ref<Table> make_table(std::int64_t expected) {
  std::uint64_t slots = first_index_slots;
  while (entries_for(slots) < expected) slots *= 2;
  // One block: the header, then the entries and the index.
  auto* t = static_cast<Table*>(allocate(sizeof(Table) + block_bytes(slots)));
  init_header(*t, Table::kind);
  t->layout_version = 0;
  t->all_keys_text = true;
  t->used = 0;
  lay_out(*t, inline_block(*t), slots);
  return adopt(t);
}

namespace detail {

[[gnu::noinline]] std::uint64_t other_key_hash(Object& key) {
  if (key.kind == &Integer::kind) return integer_hash(static_cast<Integer&>(key));
  // Addresses share their low bits (alignment); mix them all in.
  auto h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&key));
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

bool text_key_equal(const Object& entry_key, const Text& name) {
  return entry_key.kind == &Text::kind && texts_equal(static_cast<const Text&>(entry_key), name);
}

[[gnu::noinline]] std::int64_t search_comparing(const Table& t, const Text& name, std::uint64_t hash) {
  for (std::uint64_t i = hash & t.index_mask;; i = (i + 1) & t.index_mask) {
    std::int32_t slot = t.index[i];
    if (slot == 0) return -1;
    const TableEntry& e = t.entries[slot - 1];
    if (e.value == nullptr) continue;
    if (e.key == &name || (e.hash == hash && text_key_equal(*e.key, name))) return slot - 1;
  }
}

[[gnu::noinline]] std::int64_t search_slow(const Table& t, Text& name) {
  std::uint64_t hash = name.hash();
  return t.all_keys_text ? search_text(t, name, hash) : search_general(t, name, hash);
}

}  // namespace detail

std::int64_t search_general(const Table& t, Object& key, std::uint64_t hash) {
  for (std::uint64_t i = hash & t.index_mask;; i = (i + 1) & t.index_mask) {
    std::int32_t slot = t.index[i];
    if (slot == 0) return -1;
    const TableEntry& e = t.entries[slot - 1];
    if (e.value == nullptr) continue;
    if (e.key == &key || (e.hash == hash && keys_equal(*e.key, key))) return slot - 1;
  }
}

void store(Table& t, Object& key, Object& value) {
  take_hold(value);
  store_held(t, key, value);
}

void store_handing_over(Table& t, Object& key, Ref<Object> value) {
  assert(value);
  Object* held = value.leak();
  store_held(t, key, *held);
}

bool take_away(Table& t, Object& key) {
  std::int64_t position = search_key(t, key, key_hash(key));
  if (position < 0) return false;
  Object* old = t.entries[position].value;
  t.entries[position].value = nullptr;
  // Last: the value's release may run code that uses this table.
  give_up_hold(*old);
  return true;
}

}  // namespace rt
