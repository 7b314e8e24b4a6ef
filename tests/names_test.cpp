// Name resolution: the cached lookups of `main` and their position caches, the layout counter, the
// built-in lookup and its end on the spot, the unit load and the takes that follow it.
//
// Every case changes process-wide state (the counter, the caches, the loaded units, the built-in
// table), so each runs in a child. The child states what it saw as text on fd 2, and the parent
// compares that text, so a failing case shows the whole state at once.
#include "names.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "main.h"
#include "runtime/call.h"
#include "runtime/memory.h"
#include "runtime/number.h"
#include "runtime/process.h"
#include "runtime/sequence.h"
#include "runtime/table.h"
#include "runtime/unit.h"
#include "secret_logic.h"
#include "support/child.h"
#include "support/poisoned_table.h"
#include "support/program.h"
#include "trace.h"
#include "utils.h"

namespace {

constexpr const char* three_lines = "Start app\nResult: 7\nHEHEHEH\n";

void say(const std::string& s) { std::fputs(s.c_str(), stderr); }

rt::Text& name(std::string_view s) { return rt::intern(s); }
rt::Table& main_table() {
  return *rt::as<rt::Unit>(*rt::find(rt::loaded_units(), name(app::main_unit::runtime_name))).table;
}

// "V@ok" when the cache names the entry of `n` at version V, "V@absent" for a negative position.
std::string cache_state(const app::PositionCache& cache, std::string_view n) {
  std::string s = std::to_string(cache.cached_version) + "@";
  rt::Table& t = main_table();
  if (cache.cached_position < 0) return s + "absent";
  bool names_it = cache.cached_position < t.used && t.entries[cache.cached_position].key == &name(n);
  return s + (names_it ? "ok" : "wrong");
}

std::string lookup_state() {
  return "table=" + std::to_string(main_table().layout_version) +
         " c6=" + cache_state(app::main_unit::secret_function_cache(), "secret_function") +
         " c8=" + cache_state(app::main_unit::helper_cache(), "helper") +
         " counter=" + std::to_string(app::layout_counter()) +
         " searches=" + std::to_string(app::cached_lookup_searches());
}

// The pending error as "kind: message [routine@step ...] context=none|set", or "no error".
std::string error_state() {
  rt::ThreadState& ts = rt::main_thread();
  if (!rt::error_pending(ts)) return "no error";
  std::string s = rt::as<rt::ErrorKind>(*ts.error.kind).name;
  s += ": ";
  s += rt::pending_message(ts);
  s += " [";
  for (rt::Object* o = ts.error.trace; o != nullptr; o = rt::as<app::TraceEntry>(*o).link) {
    auto& entry = rt::as<app::TraceEntry>(*o);
    s += std::string(entry.frame->descriptor->name->view()) + "@" + std::to_string(entry.step);
    if (entry.link != nullptr) s += " ";
  }
  s += "] context=";
  auto* value = ts.error.value != nullptr && rt::is<rt::ErrorValue>(*ts.error.value)
                    ? &rt::as<rt::ErrorValue>(*ts.error.value)
                    : nullptr;
  s += value != nullptr && value->context != nullptr ? "set" : "none";
  return s;
}

// The line of `text` that holds position `at`, without its line feed.
std::string line_at(const std::string& text, std::size_t at) {
  std::size_t start = text.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, text.find('\n', at) - start);
}

// Runs the program's units as the process start does (set-up of `main`, which calls `main` once).
void run_once() {
  test::prepare_program();
  (void)test::load_program_unit(app::main_unit::runtime_name);
}

// Calls `main` (found in its unit's table when not given) again and says whether it returned, then
// the error state.
void call_main_again(rt::Object* main_routine = nullptr) {
  if (main_routine == nullptr) main_routine = rt::find(main_table(), name("main"));
  rt::Ref<rt::Object> result = test::call_with(*main_routine, {});
  say(std::string(result ? "returned" : "failed") + "; " + error_state() + "\n");
  rt::clear_error(rt::main_thread());
}

rt::Result<> forty(rt::ThreadState&, rt::Sequence&, rt::Table*) { return rt::make_integer(40); }
rt::Result<> stand_in_helper(rt::ThreadState& ts, rt::Sequence&, rt::Table*) {
  if (failed(rt::write_all(ts, 1, "stand-in helper\n"))) return nullptr;
  return rt::share(rt::nothing());
}

// ---------------------------------------------------------------------------------------------------
// The position caches of `main` over one run and a second call.

TEST(NamesCachedLookup, ARunVersionsTheTableAtStepSixAndEachCacheSearchesOnce) {
  test::ChildResult r = test::run_in_child([] {
    run_once();
    say(lookup_state() + "\n");
  });
  EXPECT_EQ(r.exit_status, 0) << r;
  EXPECT_EQ(r.out, three_lines);
  EXPECT_EQ(r.err, "table=2 c6=2@ok c8=2@ok counter=3 searches=2\n");
}

struct SecondCallCase {
  const char* name;
  void (*change)();  // what happens to the tables between the two calls
  int calls;
  const char* out;  // of the later calls
  const char* state;
  // The later calls run with every search of main's table finding nothing, so they give the lines
  // only where both lookups read through their caches without a search.
  bool searches_blind = false;
};

class NamesSecondCall : public ::testing::TestWithParam<SecondCallCase> {};

TEST_P(NamesSecondCall, ReadsThroughTheCachesAsTheTableAllows) {
  const SecondCallCase& c = GetParam();
  test::ChildResult r = test::run_in_child([&c] {
    run_once();
    if (c.change != nullptr) c.change();
    rt::Object* main_routine = rt::find(main_table(), name("main"));
    auto calls = [&c, main_routine] {
      for (int i = 0; i < c.calls; ++i) call_main_again(main_routine);
    };
    if (c.searches_blind) {
      test::PoisonedTable blind = test::PoisonedTable::blind_search(main_table());
      calls();
    } else {
      calls();
    }
    say(lookup_state() + "\n");
  });
  EXPECT_EQ(r.exit_status, 0) << r;
  EXPECT_EQ(r.out, std::string(three_lines) + c.out);
  EXPECT_EQ(r.err, c.state);
}

INSTANTIATE_TEST_SUITE_P(
    Names, NamesSecondCall,
    ::testing::Values(
        // Kept layout: both lookups read through their cached positions, no search.
        SecondCallCase{"Unchanged", nullptr, 1, three_lines,
                       "returned; no error\ntable=2 c6=2@ok c8=2@ok counter=3 searches=2\n", true},
        // A value replaced in place keeps the version; the cache holds a position, so it reads fresh.
        SecondCallCase{
            "ValueReplaced",
            [] { rt::store(main_table(), name("secret_function"), rt::make_builtin("forty", forty)); }, 1,
            "Start app\nResult: 40\nHEHEHEH\n",
            "returned; no error\ntable=2 c6=2@ok c8=2@ok counter=3 searches=2\n", true},
        // A name added: version 0; step 6 gives 3 and searches, step 8 meets 3 against its 2 and searches.
        SecondCallCase{"NameAdded", [] { rt::store(main_table(), name("extra"), rt::nothing()); }, 1,
                       three_lines, "returned; no error\ntable=3 c6=3@ok c8=3@ok counter=4 searches=4\n"},
        // A key that is not a text: the general search at every lookup, the caches left as they were.
        SecondCallCase{
            "NonTextKey", [] { rt::store(main_table(), rt::small_integer(1), rt::nothing()); }, 2,
            "Start app\nResult: 7\nHEHEHEH\nStart app\nResult: 7\nHEHEHEH\n",
            "returned; no error\nreturned; no error\ntable=0 c6=2@ok c8=2@ok counter=3 searches=6\n"},
        // The entry emptied with the version kept: one more search learns the name's absence, then the
        // built-in table.
        SecondCallCase{"HelperOnlyInBuiltins",
                       [] {
                         (void)rt::take_away(main_table(), name("helper"));
                         rt::store(rt::builtin_table(), name("helper"),
                                   rt::make_builtin("helper", stand_in_helper));
                       },
                       1, "Start app\nResult: 7\nstand-in helper\n",
                       "returned; no error\ntable=2 c6=2@ok c8=2@absent counter=3 searches=3\n"},
        SecondCallCase{"SecretFunctionOnlyInBuiltins",
                       [] {
                         (void)rt::take_away(main_table(), name("secret_function"));
                         rt::store(rt::builtin_table(), name("secret_function"),
                                   rt::make_builtin("forty", forty));
                       },
                       1, "Start app\nResult: 40\nHEHEHEH\n",
                       "returned; no error\ntable=2 c6=2@absent c8=2@ok counter=3 searches=3\n"},
        // Found nowhere: the name error, made by `main`, at the step that needed the name; no context,
        // and `main`'s entry is the whole trace. Lines before stay written.
        SecondCallCase{"HelperNowhere", [] { (void)rt::take_away(main_table(), name("helper")); }, 1,
                       "Start app\nResult: 7\n",
                       "failed; name error: name 'helper' is not defined [main@8] context=none\n"
                       "table=2 c6=2@ok c8=2@absent counter=3 searches=3\n"},
        SecondCallCase{"SecretFunctionNowhere",
                       [] { (void)rt::take_away(main_table(), name("secret_function")); }, 1, "Start app\n",
                       "failed; name error: name 'secret_function' is not defined [main@6] context=none\n"
                       "table=2 c6=2@absent c8=2@ok counter=3 searches=3\n"}),
    [](const ::testing::TestParamInfo<SecondCallCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------
// The cached lookup on a table of its own: absence learned, the counter's wrap.

TEST(NamesCachedLookup, AnAbsentNameIsRememberedUntilTheLayoutChanges) {
  test::ChildResult r = test::run_in_child([] {
    test::prepare_program();
    rt::Ref<rt::Table> table = rt::make_table();
    rt::store(*table, name("other"), rt::nothing());
    app::PositionCache cache;
    std::string s;
    auto look = [&] {
      rt::Object* v = app::cached_lookup(*table, name("absent_name"), cache);
      s += std::string(v == nullptr ? "miss" : "found") + " v" + std::to_string(cache.cached_version) + " p" +
           std::to_string(cache.cached_position) + " s" + std::to_string(app::cached_lookup_searches()) +
           "; ";
    };
    look();
    look();  // straight to the built-in table: no search
    rt::store(rt::builtin_table(), name("absent_name"), rt::true_value());
    look();  // still no search of the unit table; the built-in table has it now
    rt::store(*table, name("absent_name"), rt::false_value());
    look();  // a name added: a new version, one search, and the unit table's value
    say(s + "\n");
  });
  EXPECT_EQ(r.exit_status, 0) << r;
  EXPECT_EQ(r.err, "miss v2 p-1 s1; miss v2 p-1 s1; found v2 p-1 s1; found v3 p1 s2; \n");
}

TEST(NamesCachedLookup, TheCounterNeverHandsOutZeroOrTheStartingVersion) {
  test::ChildResult r = test::run_in_child([] {
    test::prepare_program();
    rt::Ref<rt::Table> table = rt::make_table();
    app::PositionCache cache;
    std::string s;
    for (std::uint32_t start : {0xFFFFFFFEu, 0xFFFFFFFFu, 0u}) {
      app::layout_counter() = start;
      rt::store(*table, name("n" + std::to_string(start)), rt::nothing());  // version back to 0
      (void)app::cached_lookup(*table, name("x"), cache);
      s += std::to_string(table->layout_version) + ">" + std::to_string(app::layout_counter()) + " ";
    }
    say(s + "\n");
  });
  EXPECT_EQ(r.exit_status, 0) << r;
  EXPECT_EQ(r.err, "4294967294>1 1>2 1>2 \n");
}

// Hands out layout versions to a table of its own until the counter, gone round past its wrap,
// stands at `version` again.
void come_round_to(std::uint32_t version) {
  rt::Ref<rt::Table> scratch = rt::make_table();
  app::PositionCache cache;
  app::layout_counter() = 0xFFFFFFFEu;
  while (app::layout_counter() != version) {
    scratch->layout_version = 0;
    (void)app::cached_lookup(*scratch, name("x"), cache);
  }
}

rt::Text& key(int i) { return name("k" + std::to_string(i)); }

struct WrapCase {
  const char* name;
  void (*change)(rt::Table&);  // between the lookup that learns k2's position and the one after the wrap
  bool moves;                  // whether k2's entry leaves position 2
};

class NamesCounterWrap : public ::testing::TestWithParam<WrapCase> {};

// The version the cache learned at comes round again; only the entry at the cached position can
// tell whether the position still holds. One that moved is searched for; one that stayed is read
// without a search, which the blind index shows.
TEST_P(NamesCounterWrap, TheLookupReturnsWhatTheTableHoldsUnderTheName) {
  const WrapCase& c = GetParam();
  test::expect_passes_in_child([&c] {
    test::prepare_program();
    rt::Ref<rt::Table> table = rt::make_table();
    for (int i = 0; i < 4; ++i) rt::store(*table, key(i), rt::small_integer(100 + i));
    app::PositionCache cache;
    app::layout_counter() = 2;
    ASSERT_EQ(app::cached_lookup(*table, key(2), cache), &rt::small_integer(102));
    ASSERT_EQ(cache.cached_position, 2);

    c.change(*table);
    ASSERT_EQ(rt::search(*table, key(2)) != 2, c.moves);
    come_round_to(2);
    rt::Object* held = rt::find(*table, key(2));
    ASSERT_NE(held, nullptr);
    rt::Object* found;
    if (c.moves) {
      found = app::cached_lookup(*table, key(2), cache);
    } else {
      test::PoisonedTable blind = test::PoisonedTable::blind_search(*table);
      found = app::cached_lookup(*table, key(2), cache);
    }
    EXPECT_EQ(table->layout_version, 2u) << "the version did not come round";
    EXPECT_EQ(found, held);
    EXPECT_EQ(cache.cached_position, rt::search(*table, key(2)));
  });
}

INSTANTIATE_TEST_SUITE_P(
    Names, NamesCounterWrap,
    ::testing::Values(
        // Room made for k5 drops k0's emptied entry: k2 moves to 1, and k3 stands at 2.
        WrapCase{"MovedByARebuild",
                 [](rt::Table& t) {
                   (void)rt::take_away(t, key(0));
                   rt::store(t, key(4), rt::small_integer(104));
                   rt::store(t, key(5), rt::small_integer(105));
                 },
                 true},
        // The rebuild leaves fewer entries than the cached position.
        WrapCase{"MovedPastTheEntries",
                 [](rt::Table& t) {
                   for (int i : {0, 1, 3}) (void)rt::take_away(t, key(i));
                   rt::store(t, key(4), rt::small_integer(104));
                   (void)rt::take_away(t, key(4));
                   rt::store(t, key(5), rt::small_integer(105));
                 },
                 true},
        // Taken away and stored again: a new entry; the emptied one at 2 still bears the name.
        WrapCase{"StoredAgainAfterATakeAway",
                 [](rt::Table& t) {
                   (void)rt::take_away(t, key(2));
                   rt::store(t, key(2), rt::small_integer(42));
                 },
                 true},
        // A name added without a rebuild: the version is new, the position the same.
        WrapCase{"UnmovedByAnAdd", [](rt::Table& t) { rt::store(t, key(4), rt::small_integer(104)); },
                 false}),
    [](const ::testing::TestParamInfo<WrapCase>& info) { return std::string(info.param.name); });

// An absence has no entry to check against: learned before the wrap, it is searched for again once the
// version has come round, so a name added since is found.
TEST(NamesCounterWrap, AnAbsenceLearnedBeforeTheWrapIsSearchedForAgain) {
  test::expect_passes_in_child([] {
    test::prepare_program();
    rt::Ref<rt::Table> table = rt::make_table();
    rt::store(*table, key(0), rt::small_integer(100));
    app::PositionCache cache;
    app::layout_counter() = 2;
    ASSERT_EQ(app::cached_lookup(*table, key(1), cache), nullptr);
    ASSERT_EQ(cache.cached_version, 2u);
    ASSERT_LT(cache.cached_position, 0);
    rt::store(*table, key(1), rt::small_integer(101));  // an add: no version until the next lookup
    come_round_to(2);
    EXPECT_EQ(app::cached_lookup(*table, key(1), cache), &rt::small_integer(101));
    EXPECT_EQ(table->layout_version, 2u) << "the version did not come round";
    EXPECT_GE(cache.cached_position, 0);
  });
}

// After a take-away the lookup learns the name's absence with one search, then goes straight to the
// built-in table: a decoy under the name in the unit table, for any search or read, stays unseen.
// The name stored again is an add, which the next lookup notices.
TEST(NamesCachedLookup, ATakenAwayNameIsLearnedAbsentUntilItIsStoredAgain) {
  test::ChildResult r = test::run_in_child([] {
    run_once();
    rt::Table& table = main_table();
    rt::Ref<rt::Object> real_helper = rt::share(*rt::find(table, name("helper")));
    rt::Object& stand_in = rt::make_builtin("helper", stand_in_helper);
    (void)rt::take_away(table, name("helper"));
    rt::store(rt::builtin_table(), name("helper"), stand_in);
    call_main_again();
    say(lookup_state() + "\n");

    rt::Object& decoy = rt::make_builtin("decoy", stand_in_helper);
    rt::Object* found;
    {
      test::PoisonedTable poisoned = test::PoisonedTable::decoy(table, name("helper"), decoy);
      found = app::cached_lookup(table, name("helper"), app::main_unit::helper_cache());
    }
    say(found == &stand_in ? "built-in table\n" : found == &decoy ? "unit table read\n" : "?\n");

    std::int64_t used = table.used;
    rt::store(table, name("helper"), *real_helper);
    say("stored: table=" + std::to_string(table.layout_version) + " new entry=" +
        (table.used == used + 1 && rt::search(table, name("helper")) == used ? "yes" : "no") + "\n");
    call_main_again();
    say(lookup_state() + "\n");
  });
  EXPECT_EQ(r.exit_status, 0) << r;
  EXPECT_EQ(r.out, std::string(three_lines) + "Start app\nResult: 7\nstand-in helper\n" + three_lines);
  EXPECT_EQ(r.err,
            "returned; no error\ntable=2 c6=2@ok c8=2@absent counter=3 searches=3\n"
            "built-in table\n"
            "stored: table=0 new entry=yes\n"
            "returned; no error\ntable=3 c6=3@ok c8=3@ok counter=4 searches=5\n");
}

// ---------------------------------------------------------------------------------------------------
// Whole runs through the process start, with units or built-ins changed.

rt::Object* real_print = nullptr;

rt::Result<> main_setup_with_own_print(rt::ThreadState& ts, rt::Unit& unit,
                                       const rt::UnitDirectoryEntry& entry) {
  rt::store(*unit.table, name("print"), *real_print);
  return app::main_unit::setup(ts, unit, entry);
}

// Empties `secret_function` in unit `main`'s table once step 1 has stored it.
rt::Result<> utils_setup_dropping_secret_function(rt::ThreadState& ts, rt::Unit& unit,
                                                  const rt::UnitDirectoryEntry& entry) {
  rt::Result<> result = app::utils::setup(ts, unit, entry);
  (void)rt::take_away(main_table(), name("secret_function"));
  return result;
}

// Says where the unit's file path is, then takes `secret_function` away from it.
rt::Result<> secret_logic_setup_without_routine(rt::ThreadState& ts, rt::Unit& unit,
                                                const rt::UnitDirectoryEntry& entry) {
  rt::Result<> result = app::secret_logic::setup(ts, unit, entry);
  say("file=" + std::string(rt::as<rt::Text>(*rt::find(*unit.table, *rt::unit_keys().file)).view()) + "\n");
  (void)rt::take_away(*unit.table, name("secret_function"));
  return result;
}

rt::Result<> utils_setup_noticed(rt::ThreadState& ts, rt::Unit& unit, const rt::UnitDirectoryEntry& entry) {
  (void)rt::write_all(ts, 1, "utils loaded\n");
  return app::utils::setup(ts, unit, entry);
}

constexpr rt::UnitDirectoryEntry own_print_units[] = {{"<main>", main_setup_with_own_print},
                                                      {"secret_logic", app::secret_logic::setup},
                                                      {"utils", app::utils::setup}};
constexpr rt::UnitDirectoryEntry name_error_units[] = {{"<main>", app::main_unit::setup},
                                                       {"secret_logic", app::secret_logic::setup},
                                                       {"utils", utils_setup_dropping_secret_function}};
constexpr rt::UnitDirectoryEntry import_error_units[] = {{"<main>", app::main_unit::setup},
                                                         {"secret_logic", secret_logic_setup_without_routine},
                                                         {"utils", utils_setup_noticed}};

TEST(NamesBuiltinLookup, PrintOnlyInTheUnitTableIsNeverUsed) {
  test::ChildResult r = test::run_in_child([] {
    app::prepare_process("app_tests");
    real_print = rt::find(rt::builtin_table(), name("print"));
    (void)rt::take_away(rt::builtin_table(), name("print"));
    app::process_start(own_print_units, "app_tests");
  });
  // Ended at step 5 on the spot: no line, and with no error pending, no report either.
  EXPECT_EQ(r.exit_status, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(NamesBuiltinLookup, AMissAfterALineLeavesTheLineWritten) {
  // `secret_function` takes the write routine away, so step 7 finds nothing.
  test::ChildResult r = test::run_in_child([] {
    run_once();
    rt::store(
        main_table(), name("secret_function"),
        rt::make_builtin("drops_print", [](rt::ThreadState&, rt::Sequence&, rt::Table*) -> rt::Result<> {
          (void)rt::take_away(rt::builtin_table(), name("print"));
          return rt::make_integer(7);
        }));
    call_main_again();
    say("not reached\n");
  });
  EXPECT_EQ(r.exit_status, 1) << r;
  EXPECT_EQ(r.out, std::string(three_lines) + "Start app\n");
  EXPECT_EQ(r.err, "");
}

TEST(NamesBuiltinLookup, AMissWithAnErrorPendingReportsIt) {
  test::ChildResult r = test::run_in_child([] {
    test::prepare_program();
    rt::raise(rt::main_thread(), rt::errors().runtime, "left over");
    (void)app::builtin_lookup(rt::main_thread(), name("no_such_builtin"));
    say("not reached\n");
  });
  EXPECT_EQ(r.exit_status, 1) << r;
  EXPECT_NE(r.err.find("left over"), std::string::npos) << r;
  EXPECT_EQ(r.err.find("not reached"), std::string::npos) << r;
}

TEST(NamesLoad, AMissingLoadRoutineEndsTheRunAtTheFirstLoad) {
  test::ChildResult r = test::run_in_child([] {
    app::prepare_process("app_tests");
    (void)rt::take_away(rt::builtin_table(), rt::load_routine_name());
    app::process_start(import_error_units, "app_tests");
  });
  EXPECT_EQ(r.exit_status, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(NamesNameError, AWholeRunReportsItAtStepSixUnderStepEleven) {
  test::ChildResult r = test::run_in_child([] { app::process_start(name_error_units, "app_tests"); });
  EXPECT_EQ(r.exit_status, 1) << r;
  EXPECT_EQ(r.out, "Start app\n");
  std::size_t setup = r.err.find("<module> in ");
  std::size_t routine = r.err.find("main in ");
  ASSERT_NE(setup, std::string::npos) << r;
  ASSERT_NE(routine, std::string::npos) << r;
  EXPECT_LT(setup, routine) << r;  // newest first
  EXPECT_TRUE(line_at(r.err, setup).ends_with(", step 11")) << r;
  EXPECT_TRUE(line_at(r.err, routine).ends_with(", step 6")) << r;
  EXPECT_NE(r.err.find("name error: name 'secret_function' is not defined\n"), std::string::npos) << r;
}

TEST(NamesTake, AUnitWithoutTheNameFailsStepOneWithTheImportError) {
  test::ChildResult r = test::run_in_child([] { app::process_start(import_error_units, "app_tests"); });
  EXPECT_EQ(r.exit_status, 1) << r;
  EXPECT_EQ(r.out, "");  // nothing written, and `utils` never loaded
  ASSERT_EQ(r.err.rfind("file=", 0), 0u) << r;
  std::string path = r.err.substr(5, r.err.find('\n') - 5);
  EXPECT_FALSE(path.empty());
  std::size_t setup = r.err.find("<module> in ");
  ASSERT_NE(setup, std::string::npos) << r;
  EXPECT_TRUE(line_at(r.err, setup).ends_with(", step 1")) << r;
  EXPECT_NE(
      r.err.find("import error: cannot import name 'secret_function' from 'secret_logic' (" + path + ")\n"),
      std::string::npos)
      << r;
}

// ---------------------------------------------------------------------------------------------------
// The unit load's call and the takes, on values made for them.

rt::Object* expected_table = nullptr;
rt::Object* expected_names = nullptr;
std::string load_calls;

rt::Result<> recording_load(rt::ThreadState&, rt::Sequence& values, rt::Table* named) {
  load_calls += "load(" + std::to_string(values.size) + (named != nullptr ? ", named" : "");
  if (values.size == 5) {
    rt::Object** v = values.items;
    std::int64_t level = -1;
    load_calls +=
        std::string(rt::is<rt::Text>(*v[0]) ? " " + std::string(rt::as<rt::Text>(*v[0]).view()) : " ?") +
        (v[1] == expected_table ? " table" : " ?") + (v[2] == &rt::nothing() ? " nothing" : " ?") +
        (v[3] == expected_names ? " names" : " ?") +
        (rt::is<rt::Integer>(*v[4]) && rt::to_int64(rt::as<rt::Integer>(*v[4]), level)
             ? " " + std::to_string(level)
             : " ?");
  }
  load_calls += ") ";
  return rt::share(rt::nothing());
}

rt::Result<> other_load(rt::ThreadState&, rt::Sequence&, rt::Table*) {
  load_calls += "other ";
  return rt::share(rt::nothing());
}

TEST(NamesLoad, CallsTheLoadRoutineHeldFromTheFirstLoadWithFiveValues) {
  test::ChildResult r = test::run_in_child([] {
    test::prepare_program();
    rt::ThreadState& ts = rt::main_thread();
    rt::store(rt::builtin_table(), rt::load_routine_name(),
              rt::make_builtin("recording_load", recording_load));
    rt::Ref<rt::Table> table = rt::make_table();
    rt::Ref<rt::Sequence> names = rt::make_sequence({&name("wanted")});
    expected_table = table.get();
    expected_names = names.get();
    rt::Ref<rt::Object> first = app::load_unit(ts, name("some_unit"), *table, *names);
    // Replaced in the built-in table: the held routine serves the later loads.
    rt::store(rt::builtin_table(), rt::load_routine_name(), rt::make_builtin("other_load", other_load));
    rt::Ref<rt::Object> second = app::load_unit(ts, name("some_unit"), *table, *names);
    say(load_calls + (first.get() == &rt::nothing() && second.get() == &rt::nothing() ? "ok" : "?") + "\n");
  });
  EXPECT_EQ(r.exit_status, 0) << r;
  EXPECT_EQ(r.err, "load(5 some_unit table nothing names 0) load(5 some_unit table nothing names 0) ok\n");
}

// A kind derived from the unit kind whose every field read fails with a type error.
rt::Result<> failing_get(rt::ThreadState& ts, rt::Object&, rt::Text&) {
  return rt::raise(ts, rt::errors().type, "fields refused");
}
// The same, failing only for the package name; other fields are missing.
rt::Result<> failing_package_get(rt::ThreadState& ts, rt::Object&, rt::Text& field) {
  if (&field == rt::unit_keys().package) return rt::raise(ts, rt::errors().type, "package refused");
  return rt::raise(ts, rt::errors().missing_field, "missing");
}
const rt::Kind refusing_kind = {.name = "refusing", .get_field = failing_get};
const rt::Kind refusing_package_kind = {
    .name = "odd unit", .base = &rt::Unit::kind, .get_field = failing_package_get};

// A value whose name and file fields are made afresh at each read; each says, when given up, whether
// an error was pending then.
void release_fresh(rt::Object& o) {
  say(rt::error_pending(rt::main_thread()) ? "given up beside an error\n" : "given up\n");
  rt::deallocate(&o);
}
void write_fresh(rt::Object&, rt::TextBuilder& out) { out.append("<fresh>"); }
const rt::Kind fresh_kind = {.name = "fresh", .release = release_fresh, .write_text = write_fresh};
rt::Result<> fresh_fields(rt::ThreadState& ts, rt::Object&, rt::Text& field) {
  if (&field != rt::unit_keys().name && &field != rt::unit_keys().file)
    return rt::raise(ts, rt::errors().missing_field, "missing");
  auto* o = static_cast<rt::Object*>(rt::allocate(sizeof(rt::Object)));
  rt::init_header(*o, fresh_kind);
  return rt::Result<>::handing_over(o);
}
const rt::Kind fresh_fields_kind = {.name = "fresh fields", .get_field = fresh_fields};

rt::Result<> plain_setup(rt::ThreadState&, rt::Unit& unit, const rt::UnitDirectoryEntry&) {
  return rt::share(unit);
}
constexpr rt::UnitDirectoryEntry package_units[] = {{"pkg", plain_setup}, {"pkg.sub", plain_setup}};

// A unit named `unit_name`, with the file path and package name given (none for null).
// A unit made for a case, held for the rest of the process.
rt::Unit& kept_unit(const char* unit_name) {
  static std::vector<rt::Ref<rt::Unit>> kept;
  kept.push_back(rt::make_unit(name(unit_name)));
  return *kept.back();
}

rt::Unit& loose_unit(const char* unit_name, const char* file, const char* package) {
  rt::Unit& unit = kept_unit(unit_name);
  if (file != nullptr) rt::store_handing_over(*unit.table, *rt::unit_keys().file, rt::make_text(file));
  if (package != nullptr)
    rt::store_handing_over(*unit.table, *rt::unit_keys().package, rt::make_text(package));
  rt::store(*unit.table, name("present"), rt::true_value());
  return unit;
}

struct TakeCase {
  const char* name;
  rt::Object& (*loaded)();
  const char* taken;
  const char* outcome;
};

class NamesTakeFrom : public ::testing::TestWithParam<TakeCase> {};

TEST_P(NamesTakeFrom, GivesTheValueOrTheErrorOfItsKind) {
  const TakeCase& c = GetParam();
  test::ChildResult r = test::run_in_child([&c] {
    test::prepare_program();
    rt::set_unit_directory(package_units);
    rt::Ref<rt::Table> table = rt::make_table();
    rt::Ref<rt::Object> value = app::take_name(rt::main_thread(), c.loaded(), name(c.taken), *table);
    std::string s = error_state();
    if (value && value.get() == &rt::true_value()) s = "true";
    if (value && rt::is<rt::Unit>(*value)) {
      s = "unit " +
          std::string(
              rt::as<rt::Text>(*rt::find(*rt::as<rt::Unit>(*value).table, *rt::unit_keys().name)).view());
    }
    say(s + "\n");
  });
  EXPECT_EQ(r.exit_status, 0) << r;
  EXPECT_EQ(r.err, std::string(c.outcome) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Names, NamesTakeFrom,
    ::testing::Values(
        TakeCase{"PresentInAUnit", []() -> rt::Object& { return loose_unit("u", "/x/u.src", nullptr); },
                 "present", "true"},
        TakeCase{"UnitWithItsFilePath", []() -> rt::Object& { return loose_unit("u", "/x/u.src", nullptr); },
                 "gone", "import error: cannot import name 'gone' from 'u' (/x/u.src) [] context=none"},
        TakeCase{"UnitWithoutAFilePath", []() -> rt::Object& { return loose_unit("u", nullptr, nullptr); },
                 "gone",
                 "import error: cannot import name 'gone' from 'u' (unknown location) [] context=none"},
        // Fields that are there but are not texts: %R and %S write them as an Output line shows them.
        TakeCase{"UnitWhoseNameAndFileAreNotTexts",
                 []() -> rt::Object& {
                   rt::Unit& unit = kept_unit("u");
                   rt::store(*unit.table, *rt::unit_keys().name, rt::small_integer(12));
                   rt::store_handing_over(*unit.table, *rt::unit_keys().file,
                                          rt::make_sequence({&rt::true_value(), &rt::nothing()}));
                   return unit;
                 },
                 "gone", "import error: cannot import name 'gone' from 12 ((true, nothing)) [] context=none"},
        TakeCase{"ValueWithoutFields", []() -> rt::Object& { return rt::small_integer(3); }, "gone",
                 "import error: cannot import name 'gone' from '<unknown module name>' (unknown location) [] "
                 "context=none"},
        // The fields read for the message are given up before the error is raised.
        TakeCase{"ValueWhoseFieldsAreMadeAfresh",
                 []() -> rt::Object& {
                   static rt::Object fresh{&fresh_fields_kind, rt::immortal_holds};
                   return fresh;
                 },
                 "gone",
                 "given up\ngiven up\n"
                 "import error: cannot import name 'gone' from <fresh> (<fresh>) [] context=none"},
        TakeCase{"ValueWhoseReadFails",
                 []() -> rt::Object& {
                   static rt::Object refusing{&refusing_kind, rt::immortal_holds};
                   return refusing;
                 },
                 "gone", "type error: fields refused [] context=none"},
        // The package's sub-unit stands in for a missing name, once the load has entered it.
        TakeCase{"SubUnitOfThePackage", []() -> rt::Object& { return loose_unit("pkg", nullptr, "pkg"); },
                 "sub", "unit pkg.sub"},
        TakeCase{"SubUnitThatCannotBeLoaded",
                 []() -> rt::Object& { return loose_unit("pkg", nullptr, "pkg"); }, "none",
                 "import error: cannot import name 'none' from 'pkg' (unknown location) [] context=none"},
        TakeCase{"EmptyPackageName", []() -> rt::Object& { return loose_unit("u", nullptr, ""); }, "sub",
                 "import error: cannot import name 'sub' from 'u' (unknown location) [] context=none"},
        TakeCase{"PackageThatCannotBeWorkedOut",
                 []() -> rt::Object& {
                   static rt::Unit odd{{&refusing_package_kind, rt::immortal_holds}, rt::make_table().leak()};
                   return odd;
                 },
                 "gone", "type error: package refused [] context=none"}),
    [](const ::testing::TestParamInfo<TakeCase>& info) { return std::string(info.param.name); });

}  // namespace
