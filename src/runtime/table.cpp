// Tables: the dense entry array in insertion order, the open-addressing index
// over it, and the stores, searches and take-aways.
//
// Invariants: the index has a power-of-two slot count and holds exactly one
// slot per entry in use (emptied entries included), so it is never more than
// 2/3 full and every probe ends at a free slot. `capacity` is 2/3 of the slot
// count. An entry's hash is the key's `key_hash`. The table holds one hold on
// every key and on every value that was not taken away.
#include "runtime/table.h"

#include "runtime/memory.h"
#include "runtime/number.h"

namespace rt {
namespace {

constexpr std::uint64_t first_index_slots = 8;

constexpr std::int64_t entries_for(std::uint64_t slots) { return static_cast<std::int64_t>(slots * 2 / 3); }

TableEntry* new_entries(std::int64_t capacity) {
  return static_cast<TableEntry*>(allocate(static_cast<std::size_t>(capacity) * sizeof(TableEntry)));
}

std::int32_t* new_index(std::uint64_t slots) {
  auto* index = static_cast<std::int32_t*>(allocate(slots * sizeof(std::int32_t)));
  for (std::uint64_t i = 0; i < slots; ++i) index[i] = 0;
  return index;
}

// Linear probing: the hashes of every key kind are well mixed.
void enter_in_index(Table& t, std::int64_t position) {
  std::uint64_t i = t.entries[position].hash & t.index_mask;
  while (t.index[i] != 0) i = (i + 1) & t.index_mask;
  t.index[i] = static_cast<std::int32_t>(position + 1);
}

bool keys_equal(Object& a, Object& b) {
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
  t.capacity = entries_for(slots);
  t.entries = new_entries(t.capacity);
  deallocate(t.index);
  t.index = new_index(slots);
  t.index_mask = slots - 1;
  t.used = 0;
  for (std::int64_t i = 0; i < old_used; ++i) {
    if (old[i].value == nullptr) continue;
    t.entries[t.used] = old[i];
    enter_in_index(t, t.used++);
  }
  return old;
}

// A dropped key's release may run code that reads the table, so it comes last.
void finish_room(TableEntry* old, std::int64_t old_used) {
  for (std::int64_t i = 0; i < old_used; ++i) {
    if (old[i].value == nullptr) give_up_hold(*old[i].key);
  }
  deallocate(old);
}

// The store itself; `value` comes with a hold for the table.
void store_held(Table& t, Object& key, Object& value) {
  std::uint64_t hash = key_hash(key);
  std::int64_t position = search_key(t, key, hash);
  if (position >= 0) {
    Object* old = t.entries[position].value;
    if (old == &value) {
      // Already held by the table, so this never reaches 0.
      give_up_hold(value);
      return;
    }
    t.entries[position].value = &value;
    // Last: the old value's release may run code that uses this table.
    give_up_hold_if_any(old);
    return;
  }
  take_hold(key);
  TableEntry* old = nullptr;
  std::int64_t old_used = t.used;
  if (t.used == t.capacity) old = make_room(t);
  t.entries[t.used] = TableEntry{&key, hash, &value};
  enter_in_index(t, t.used++);
  t.layout_version = 0;
  if (key.kind != &Text::kind) t.all_keys_text = false;
  if (old != nullptr) finish_room(old, old_used);
}

void release_table(Object& o) {
  auto& t = static_cast<Table&>(o);
  TableEntry* entries = t.entries;
  std::int64_t used = t.used;
  deallocate(t.index);
  // Keys and values are given up only once the table is gone, so a release
  // that follows them never finds a half-freed table.
  deallocate(&t);
  for (std::int64_t i = 0; i < used; ++i) {
    give_up_hold(*entries[i].key);
    give_up_hold_if_any(entries[i].value);
  }
  deallocate(entries);
}

}  // namespace

const Kind Table::kind = {.name = "table",
                          .base = nullptr,
                          .release = release_table,
                          .add = nullptr,
                          .add_in_place = nullptr,
                          .next = nullptr,
                          .write_text = nullptr,
                          .get_field = nullptr,
                          .set_field = nullptr,
                          .call = nullptr};

Ref<Table> make_table() {
  auto* t = static_cast<Table*>(allocate(sizeof(Table)));
  init_header(*t, Table::kind);
  t->layout_version = 0;
  t->all_keys_text = true;
  t->used = 0;
  t->capacity = entries_for(first_index_slots);
  t->entries = new_entries(t->capacity);
  t->index = new_index(first_index_slots);
  t->index_mask = first_index_slots - 1;
  return adopt(t);
}

std::uint64_t key_hash(Object& key) {
  if (key.kind == &Text::kind) return static_cast<Text&>(key).hash();
  if (key.kind == &Integer::kind) return integer_hash(static_cast<Integer&>(key));
  // Addresses share their low bits (alignment); mix them all in.
  auto h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&key));
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

std::int64_t search_text(const Table& t, const Text& name, std::uint64_t hash) {
  for (std::uint64_t i = hash & t.index_mask;; i = (i + 1) & t.index_mask) {
    std::int32_t slot = t.index[i];
    if (slot == 0) return -1;
    const TableEntry& e = t.entries[slot - 1];
    if (e.key == &name) return slot - 1;
    if (e.hash == hash && e.key->kind == &Text::kind && texts_equal(static_cast<Text&>(*e.key), name)) {
      return slot - 1;
    }
  }
}

std::int64_t search_general(const Table& t, Object& key, std::uint64_t hash) {
  for (std::uint64_t i = hash & t.index_mask;; i = (i + 1) & t.index_mask) {
    std::int32_t slot = t.index[i];
    if (slot == 0) return -1;
    const TableEntry& e = t.entries[slot - 1];
    if (e.key == &key || (e.hash == hash && keys_equal(*e.key, key))) return slot - 1;
  }
}

Object* find(const Table& t, Text& name) {
  std::int64_t position = search(t, name);
  return position < 0 ? nullptr : value_at(t, position);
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
  if (old == nullptr) return false;
  t.entries[position].value = nullptr;
  give_up_hold(*old);
  return true;
}

}  // namespace rt
