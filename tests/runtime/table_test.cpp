// Tables: the store's cases, take-away, growth and rebuild, keys of every
// kind, and the holds a table keeps and gives up.
#include "runtime/table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/memory.h"
#include "runtime/number.h"

namespace {

// A heap value that counts its releases and may run a step when released.
struct Probe : rt::Object {
  static const rt::Kind kind;
  // Points at a counter in the test, which must outlive the last hold on the probe because the
  // release writes through it.
  int* releases;
  // May be null, and then the release only counts and frees.
  void (*on_release)(Probe&);
  rt::Table* table;  // borrowed, for `on_release`
};

// Counts first, then runs the step, and frees the block last, because the step still reads the
// probe, its `table` field above all.
void release_probe(rt::Object& o) {
  auto& p = static_cast<Probe&>(o);
  ++*p.releases;
  if (p.on_release != nullptr) p.on_release(p);
  rt::deallocate(&p);
}

// Defined after `release_probe` because the initializer names it. No other operation is given, so
// as a table key a probe matches by identity alone.
const rt::Kind Probe::kind = {.name = "probe", .release = release_probe};

// The block comes raw from the allocator and no constructor runs, so each field has to be assigned
// here before the probe is handed out. The returned Ref carries the one hold a new probe starts
// with, which is why a count of 2 in the cases below means the test and one table.
rt::Ref<Probe> make_probe(int& releases, void (*on_release)(Probe&) = nullptr, rt::Table* table = nullptr) {
  auto* p = static_cast<Probe*>(rt::allocate(sizeof(Probe)));
  rt::init_header(*p, Probe::kind);
  p->releases = &releases;
  p->on_release = on_release;
  p->table = table;
  return rt::adopt(p);
}

// Gives the entry's index in storing order, or -1 when the name is absent.
std::int64_t position_of(const rt::Table& t, std::string_view name) {
  return rt::search(t, rt::intern(name));
}

// Equal numbers give the same interned instance, which is permanent, so the reference stays good
// without a hold. Suited to small counts only, since each new name stays for the whole process.
rt::Text& key(int i) { return rt::intern("key " + std::to_string(i)); }

TEST(RuntimeTables, StoreCases) {
  enum class Action { same_value, other_value, new_name };
  struct Case {
    const char* name;
    Action action;
    // The test plants 9 just before the store, so 9 here means the store left the version alone
    // and 0 means it reset it.
    std::uint32_t version_after;
    // In the row with another value, storing `second` over `first` takes `first` from 2 holds to 1
    // and `second` from 1 to 2. In the row with the same value, `first` stays at 2 and `second`,
    // never stored, stays at 1.
    std::int64_t first_holds, second_holds;  // the test's own hold included
  };
  const Case cases[] = {
      {"same value: no change", Action::same_value, 9, 2, 1},
      {"other value: replaced in place, old given up", Action::other_value, 9, 1, 2},
      {"new name: appended", Action::new_name, 0, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int first_releases = 0, second_releases = 0;
    rt::Ref<Probe> first = make_probe(first_releases);
    rt::Ref<Probe> second = make_probe(second_releases);
    rt::Ref<rt::Table> t = rt::make_table();
    // Takes entry 0, so "k" lands at entry 1 and its position can be told from that of a first
    // entry.
    rt::store(*t, rt::intern("a"), rt::small_integer(0));
    rt::store(*t, rt::intern("k"), *first);
    // Planted after the setup stores, because each of those adds a name and would reset it to 0.
    t->layout_version = 9;

    // The row with a new name stores `second` under "n", so both probes end at 2 holds and "k"
    // still maps to `first`.
    rt::Object& value = c.action == Action::same_value ? static_cast<rt::Object&>(*first) : *second;
    rt::store(*t, rt::intern(c.action == Action::new_name ? "n" : "k"), value);

    EXPECT_EQ(t->layout_version, c.version_after);
    EXPECT_EQ(first->holds, c.first_holds);
    EXPECT_EQ(second->holds, c.second_holds);
    EXPECT_EQ(position_of(*t, "k"), 1);
    EXPECT_EQ(rt::find(*t, rt::intern("k")), c.action == Action::other_value ? second.get() : first.get());
    EXPECT_EQ(t->used, c.action == Action::new_name ? 3 : 2);
    if (c.action == Action::new_name) {
      EXPECT_EQ(position_of(*t, "n"), 2);
    }

    // The table goes first and gives up its holds, then each test hold goes. Exactly one release
    // per probe shows that no hold was leaked and none was given up twice.
    t.reset();
    first.reset();
    second.reset();
    EXPECT_EQ(first_releases, 1);
    EXPECT_EQ(second_releases, 1);
  }
}

TEST(RuntimeTables, HandingOverTheSameValueGivesUpTheSurplusHold) {
  int releases = 0;
  rt::Ref<Probe> value = make_probe(releases);
  rt::Ref<rt::Table> t = rt::make_table();
  rt::store(*t, rt::intern("k"), *value);
  ASSERT_EQ(value->holds, 2);
  t->layout_version = 4;
  // `share` makes a third hold and the call takes it over. The table already holds this value
  // under "k", so it has to give the extra one up, bringing the count from 3 back to 2. A table
  // that kept it would leave the probe alive for good.
  rt::store_handing_over(*t, rt::intern("k"), rt::share(*value));
  EXPECT_EQ(value->holds, 2);
  EXPECT_EQ(t->layout_version, 4u);
}

TEST(RuntimeTables, HandingOverTakesTheCallersHold) {
  int releases = 0;
  rt::Ref<rt::Table> t = rt::make_table();
  // The temporary Ref brings the probe's only hold. The table must take that hold over and not add
  // its own: a count of 2 would mean that releasing the table no longer releases the probe.
  rt::store_handing_over(*t, rt::intern("k"), make_probe(releases));
  rt::Object* stored = rt::find(*t, rt::intern("k"));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->holds, 1);
  t.reset();
  EXPECT_EQ(releases, 1);
}

// A take-away leaves its entry emptied in place, as a tombstone the searches pass: the name reads
// as absent, and a store of it afterwards is an add. Each row stores under one key and takes away,
// stores and searches through another that equals it.
TEST(RuntimeTables, TakeAwayLeavesATombstoneThatSearchesAndStoresPass) {
  struct Case {
    const char* name;
    // Functions rather than ready keys, so that each row makes fresh keys inside the loop and
    // drops them at the end of its pass.
    rt::Ref<rt::Object> (*stored)();  // the key stored first
    rt::Ref<rt::Object> (*later)();   // the key of every later operation
  };
  const Case cases[] = {
      {"a name", [] { return rt::share<rt::Object>(rt::intern("k")); },
       [] { return rt::share<rt::Object>(rt::intern("k")); }},
      {"a heap text, then the name equal to it", [] { return rt::Ref<rt::Object>(rt::make_text("k")); },
       [] { return rt::share<rt::Object>(rt::intern("k")); }},
      {"an Integer, then an equal one",
       [] { return rt::Ref<rt::Object>(rt::parse_integer("1" + std::string(30, '0'))); },
       [] { return rt::Ref<rt::Object>(rt::parse_integer("1" + std::string(30, '0'))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int releases = 0;
    rt::Ref<rt::Table> t = rt::make_table();
    rt::Ref<rt::Object> stored = c.stored();
    rt::Ref<rt::Object> later = c.later();
    // Goes through the general search with a hash worked out for the key's kind, because the
    // Integer row has no text to give to `rt::search`. It is a lambda so that each use searches
    // the table as it then stands.
    auto position = [&] { return rt::search_general(*t, *later, rt::key_hash(*later)); };
    // Fills entry 0, so the key under test sits at entry 1 and its later replacement at entry 2.
    rt::store(*t, rt::intern("before"), rt::small_integer(1));
    // Handed over so that the table has the only hold on the probe, and the take-away must release
    // it at once.
    rt::store_handing_over(*t, *stored, make_probe(releases));
    // The take-away has to leave this 3 as it is. Only the store that follows, being an add, sets
    // it to 0.
    t->layout_version = 3;

    EXPECT_TRUE(rt::take_away(*t, *later));
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(t->layout_version, 3u);
    EXPECT_EQ(t->used, 2) << "the emptied entry stays";
    EXPECT_EQ(rt::value_at(*t, 1), nullptr);
    EXPECT_EQ(position(), -1);
    // The text searches accept only a Text, so this part is skipped for the Integer row.
    if (rt::is<rt::Text>(*later)) {
      EXPECT_EQ(rt::search(*t, rt::as<rt::Text>(*later)), -1);
      EXPECT_EQ(rt::find(*t, rt::as<rt::Text>(*later)), nullptr);
    }
    // The key is still in the tombstone, yet it counts as absent: taking it away twice reports
    // false, just as for a name that was never there.
    EXPECT_FALSE(rt::take_away(*t, *later));
    EXPECT_FALSE(rt::take_away(*t, rt::intern("never stored")));

    // Stored again: a new entry behind the tombstone, and a layout change.
    rt::store(*t, *later, rt::small_integer(2));
    EXPECT_EQ(t->layout_version, 0u);
    EXPECT_EQ(t->used, 3);
    EXPECT_EQ(position(), 2);
    EXPECT_EQ(rt::value_at(*t, 2), &rt::small_integer(2));
    EXPECT_EQ(rt::value_at(*t, 1), nullptr);
    // And replaced in that entry, not added once more.
    rt::store(*t, *stored, rt::small_integer(3));
    EXPECT_EQ(t->used, 3);
    EXPECT_EQ(rt::value_at(*t, 2), &rt::small_integer(3));
  }
}

TEST(RuntimeTables, GrowthResetsVersionAndKeepsEveryKey) {
  rt::Ref<rt::Table> t = rt::make_table();
  std::int64_t first_capacity = t->capacity;
  for (int i = 0; i < 40; ++i) {
    // Planted anew on each pass, so the check below shows that every add resets the version, not
    // only the adds that grow the table.
    t->layout_version = 7;
    rt::store(*t, key(i), rt::small_integer(i));
    ASSERT_EQ(t->layout_version, 0u) << i;
    // The index has `index_mask + 1` slots. With 8 slots, 5 entries pass (15 <= 16) and 6 do not
    // (18 > 16). The bound leaves free slots in the index.
    ASSERT_LE(t->used * 3, static_cast<std::int64_t>(t->index_mask + 1) * 2) << "index over 2/3 full";
  }
  EXPECT_GT(t->capacity, first_capacity);
  for (int i = 0; i < 40; ++i) {
    // Growth must keep the storing order, so key i is still at entry i after each move.
    EXPECT_EQ(rt::search(*t, key(i)), i);
    EXPECT_EQ(rt::find(*t, key(i)), &rt::small_integer(i));
  }
}

TEST(RuntimeTables, ATableMadeWithRoomTakesThatManyEntriesWithoutGrowing) {
  for (std::int64_t expected : {0, 1, 5, 6, 16, 100}) {
    rt::Ref<rt::Table> t = rt::make_table(expected);
    EXPECT_GE(t->capacity, expected);
    // The address of the entry block stands for "has not grown", since growth moves the entries
    // elsewhere.
    const rt::TableEntry* first_entries = t->entries;
    for (std::int64_t i = 0; i < expected; ++i)
      rt::store(*t, key(static_cast<int>(i)), rt::small_integer(i % 200));
    EXPECT_EQ(t->entries, first_entries) << expected;
    // One more past the room moves the entries to a block of their own, and keeps every key.
    const std::int64_t room = t->capacity;
    // Runs up to and including `room`, so the table ends with one entry more than it had space
    // for. With 5 expected and a capacity of 8, i goes through 5, 6, 7 and 8, and the ninth entry
    // forces the move.
    for (std::int64_t i = expected; i <= room; ++i) {
      rt::store(*t, key(static_cast<int>(i)), rt::small_integer(i % 200));
    }
    EXPECT_NE(t->entries, first_entries) << expected;
    for (std::int64_t i = 0; i < t->used; ++i) EXPECT_EQ(rt::search(*t, key(static_cast<int>(i))), i);
  }
}

// Fills the table, empties all entries but the last and stores once more. With no free entry left,
// that store has to rebuild: the capacity stays the same, the one live key moves from the last
// entry to 0, and the new name lands at 1.
TEST(RuntimeTables, RebuildDropsEmptiedEntriesAndResetsVersion) {
  rt::Ref<rt::Table> t = rt::make_table();
  const std::int64_t capacity = t->capacity;
  ASSERT_GE(capacity, 3);
  std::vector<rt::Ref<rt::Text>> keys;
  for (std::int64_t i = 0; i < capacity; ++i) {
    // Heap texts, kept by the test as well, because their hold counts show when the table lets a
    // key go. Interned names are permanent and could not show it.
    keys.push_back(rt::make_text("heap key " + std::to_string(i)));
    rt::store(*t, *keys.back(), rt::small_integer(i));
  }
  // Empty all but the last entry, so dropping them frees enough room.
  for (std::int64_t i = 0; i + 1 < capacity; ++i) ASSERT_TRUE(rt::take_away(*t, *keys[i]));
  // The take-away gives up the value only. The tombstone still holds its key, so the count stays
  // at 2 until the rebuild drops the entry.
  EXPECT_EQ(keys[0]->holds, 2);
  t->layout_version = 5;

  rt::store(*t, rt::intern("after"), rt::small_integer(100));
  EXPECT_EQ(t->layout_version, 0u);
  EXPECT_EQ(t->capacity, capacity);
  EXPECT_EQ(t->used, 2);
  for (std::int64_t i = 0; i + 1 < capacity; ++i) {
    EXPECT_EQ(rt::search(*t, *keys[i]), -1) << i;
    EXPECT_EQ(keys[i]->holds, 1) << "dropped key still held";
  }
  EXPECT_EQ(rt::search(*t, *keys[capacity - 1]), 0);
  EXPECT_EQ(rt::find(*t, *keys[capacity - 1]), &rt::small_integer(capacity - 1));
  EXPECT_EQ(position_of(*t, "after"), 1);
}

// The counterpart of the rebuild above: with a single tombstone, dropping it frees too little, so
// the capacity grows in the same step. The surviving keys move down by one, key 1 from entry 1 to
// entry 0, and the new name follows at `capacity - 1`.
TEST(RuntimeTables, FullTableWithFewEmptiedEntriesGrowsAsItDropsThem) {
  rt::Ref<rt::Table> t = rt::make_table();
  const std::int64_t capacity = t->capacity;
  for (std::int64_t i = 0; i < capacity; ++i) rt::store(*t, key(static_cast<int>(i)), rt::small_integer(i));
  ASSERT_TRUE(rt::take_away(*t, key(0)));
  rt::store(*t, rt::intern("after"), rt::small_integer(0));
  EXPECT_GT(t->capacity, capacity);
  EXPECT_EQ(rt::search(*t, key(0)), -1);
  for (std::int64_t i = 1; i < capacity; ++i) EXPECT_EQ(rt::search(*t, key(static_cast<int>(i))), i - 1);
  EXPECT_EQ(position_of(*t, "after"), capacity - 1);
}

TEST(RuntimeTables, TextKeysMatchByBytes) {
  rt::Ref<rt::Table> t = rt::make_table();
  rt::Ref<rt::Text> heap_key = rt::make_text("spelled out");
  rt::store(*t, *heap_key, rt::small_integer(1));
  EXPECT_EQ(rt::find(*t, rt::intern("spelled out")), &rt::small_integer(1));
  rt::Ref<rt::Text> other = rt::make_text("spelled out");
  // Replaces the value under the first key and keeps that key object, so the table takes no hold
  // on `other`.
  rt::store(*t, *other, rt::small_integer(2));
  EXPECT_EQ(t->used, 1);
  EXPECT_EQ(rt::find(*t, *heap_key), &rt::small_integer(2));
  EXPECT_EQ(other->holds, 1) << "a key equal to a present one is not taken";
  // The flag is about the kind of the keys, not about interning: heap texts leave it set.
  EXPECT_TRUE(t->all_keys_text);
}

TEST(RuntimeTables, NonTextKeysClearAllKeysTextAndSearchesStillFindNames) {
  int releases = 0;  // outlives the table, whose release gives up the probe key
  rt::Ref<rt::Table> t = rt::make_table();
  rt::store(*t, rt::intern("name"), rt::small_integer(1));
  EXPECT_TRUE(t->all_keys_text);

  // 2^64 + 5, too large for a 64-bit word. Parsed twice to get two objects of equal value, and the
  // check on their addresses makes sure that the later match cannot be one of identity.
  rt::Ref<rt::Integer> big = rt::parse_integer("18446744073709551621");
  rt::Ref<rt::Integer> same_big = rt::parse_integer("18446744073709551621");
  ASSERT_TRUE(big && same_big);
  ASSERT_NE(big.get(), same_big.get());
  rt::store(*t, *big, rt::small_integer(2));
  EXPECT_FALSE(t->all_keys_text);
  rt::Ref<Probe> probe_key = make_probe(releases);
  rt::store(*t, *probe_key, rt::small_integer(3));

  rt::Text& name = rt::intern("name");
  // With mixed keys present, the text search and the general search must still agree on where a
  // name is.
  EXPECT_EQ(rt::search_text(*t, name, name.hash()), 0);
  EXPECT_EQ(rt::search_general(*t, name, name.hash()), 0);
  EXPECT_EQ(rt::find(*t, name), &rt::small_integer(1));
  rt::Ref<rt::Text> heap_name = rt::make_text("name");
  EXPECT_EQ(rt::find(*t, *heap_name), &rt::small_integer(1));

  // Integers match by value, other kinds by identity.
  EXPECT_EQ(rt::search_general(*t, *same_big, rt::key_hash(*same_big)), 1);
  EXPECT_EQ(rt::search_general(*t, *probe_key, rt::key_hash(*probe_key)), 2);
  int other_releases = 0;
  rt::Ref<Probe> other_probe = make_probe(other_releases);
  EXPECT_EQ(rt::search_general(*t, *other_probe, rt::key_hash(*other_probe)), -1);
  rt::Text& missing = rt::intern("missing");
  EXPECT_EQ(rt::find(*t, missing), nullptr);

  // The text "1" and the Integer 1 are different keys.
  rt::store(*t, rt::small_integer(1), rt::small_integer(4));
  rt::store(*t, rt::intern("1"), rt::small_integer(5));
  // The entries are now the name at 0, the big Integer at 1, the probe at 2, the Integer 1 at 3
  // and the text "1" at 4. Had the last two been taken as equal, there would be only 4.
  EXPECT_EQ(t->used, 5);
  rt::Ref<rt::Integer> one = rt::parse_integer("1");
  EXPECT_EQ(rt::search_general(*t, *one, rt::key_hash(*one)), 3);
}

TEST(RuntimeTables, ThousandsOfKeysStayFindable) {
  // Heap keys, found through equal texts made afresh: interning thousands of
  // names would use up the permanent arena the rest of the process shares.
  constexpr int n = 5000;
  auto name = [](int i) { return rt::make_text("key " + std::to_string(i)); };
  // The shift binds tighter than `|`, and i stays far below 2^40, so this is 2^40 + i and each i
  // gives a distinct number.
  auto number = [](int i) { return rt::make_integer(std::int64_t{1} << 40 | i); };
  rt::Ref<rt::Table> names = rt::make_table();
  rt::Ref<rt::Table> numbers = rt::make_table();
  for (int i = 0; i < n; ++i) {
    // The temporary key lives until the end of this statement. After that the table's own hold is
    // all that keeps it.
    rt::store_handing_over(*names, *name(i), rt::make_integer(i * 3));
    rt::Ref<rt::Integer> k = number(i);
    // One object serves as both key and value, so the table has to hold it twice.
    rt::store(*numbers, *k, *k);
  }
  EXPECT_EQ(names->used, n);
  EXPECT_EQ(numbers->used, n);
  for (int i = 0; i < n; ++i) {
    rt::Ref<rt::Text> k = name(i);
    ASSERT_EQ(rt::search(*names, *k), i);
    rt::Object* v = rt::find(*names, *k);
    ASSERT_NE(v, nullptr);
    std::int64_t got = -1;
    ASSERT_TRUE(rt::to_int64(rt::as<rt::Integer>(*v), got));
    ASSERT_EQ(got, i * 3);
    rt::Ref<rt::Integer> j = number(i);
    ASSERT_EQ(rt::search_general(*numbers, *j, rt::key_hash(*j)), i);
  }
  // Names were stored for 0 to 4999, so `name(5000)` is the first that must be absent.
  EXPECT_EQ(rt::find(*names, *name(n)), nullptr);
}

TEST(RuntimeTables, ReleaseGivesUpEveryKeyAndValue) {
  int releases = 0;
  rt::Ref<rt::Table> t = rt::make_table();
  for (int i = 0; i < 20; ++i) {
    // The test's hold on the key ends with each pass, which leaves the table as the only holder of
    // all 40 probes.
    rt::Ref<Probe> k = make_probe(releases);
    rt::store_handing_over(*t, *k, make_probe(releases));
  }
  // Releases the value of entry 3 at once, while its key stays held by the tombstone. Releasing
  // the table must therefore account for the other 39, that key included: 20 keys and 20 values in
  // all.
  rt::take_away(*t, *t->entries[3].key);
  EXPECT_EQ(releases, 1);
  t.reset();
  EXPECT_EQ(releases, 40);
}

TEST(RuntimeTables, ReleasingNestedTablesTouchesNoFreedMemory) {
  int releases = 0;
  rt::Ref<rt::Table> outer = rt::make_table();
  {
    rt::Ref<rt::Table> inner = rt::make_table();
    rt::store_handing_over(*inner, rt::intern("deep"), make_probe(releases));
    rt::store(*outer, rt::intern("inner"), *inner);
    // A second hold on the same inner table. The test's own hold ends with the block, so when
    // `outer` goes, the first value it gives up leaves `inner` alive and the second releases it,
    // and the probe with it, exactly once.
    rt::store(*outer, rt::intern("again"), *inner);
  }
  outer.reset();
  EXPECT_EQ(releases, 1);
}

// Stores enough new names into its table to make it grow.
void fill_table_on_release(Probe& p) {
  for (int i = 0; i < 50; ++i)
    rt::store(*p.table, rt::intern("added " + std::to_string(i)), rt::small_integer(i));
}

TEST(RuntimeTables, ReplacedValueMayChangeTheTableAsItGoes) {
  int releases = 0;
  rt::Ref<rt::Table> t = rt::make_table();
  // The probe borrows the table and does not hold it, as a hold would make a cycle that keeps both
  // alive.
  rt::store_handing_over(*t, rt::intern("k"), make_probe(releases, fill_table_on_release, t.get()));
  // Giving up the old probe runs 50 stores into this same table in the middle of this store, and
  // they move its entries. The new value must be in place by the time all is done, and nothing may
  // be written through an entry address from before the growth.
  rt::store(*t, rt::intern("k"), rt::small_integer(7));
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(rt::find(*t, rt::intern("k")), &rt::small_integer(7));
  EXPECT_EQ(position_of(*t, "k"), 0);
  EXPECT_EQ(rt::find(*t, rt::intern("added 49")), &rt::small_integer(49));

  // The same for a take-away. The 50 names are already present by now, so this release replaces
  // their values and adds nothing, and "j" must still read as absent afterwards.
  rt::store_handing_over(*t, rt::intern("j"), make_probe(releases, fill_table_on_release, t.get()));
  EXPECT_TRUE(rt::take_away(*t, rt::intern("j")));
  EXPECT_EQ(releases, 2);
  EXPECT_EQ(rt::find(*t, rt::intern("j")), nullptr);
}

}  // namespace
