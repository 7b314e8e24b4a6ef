// Unit records: the entries each record phase stores and their order, the package name, the built-in
// table entry kept when present, the build marker, the loader, the description and its fields through a
// set-up and through a load, fields that a description refuses, and a description maker that fails.
//
// Every test changes process-wide state (loaded units, the bootstrap unit, once-only marks), so each runs
// its body in a child; a GoogleTest failure inside the child shows on its output and ends it with
// status 1.
#include "unit_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "constants.h"
#include "file_path.h"
#include "frame.h"
#include "main.h"
#include "runtime/call.h"
#include "runtime/error.h"
#include "runtime/loading.h"
#include "runtime/memory.h"
#include "runtime/number.h"
#include "runtime/process.h"
#include "runtime/table.h"
#include "runtime/text.h"
#include "runtime/thread.h"
#include "secret_logic.h"
#include "support/child.h"
#include "support/error_assert.h"
#include "support/program.h"
#include "trace.h"
#include "utils.h"

namespace {

// Reference to the interned entry names that the tests compare by address. Fetched anew on each
// call, so nothing is read from the runtime before a test body asks for it.
const rt::UnitKeys& keys() { return rt::unit_keys(); }
rt::ThreadState& thread() { return rt::main_thread(); }

// Gives a borrowed pointer, or null when the table has no such key. No hold is taken, so the tests
// can check an exact hold count on the result right afterwards.
rt::Object* entry_of(rt::Unit& unit, rt::Text* key) { return rt::find(*unit.table, *key); }

// Null and values of another kind come back as a placeholder text, so a comparison fails with a
// readable message where a cast would be invalid.
std::string text_of(rt::Object* value) {
  if (value == nullptr || !rt::is<rt::Text>(*value)) return "<not a text>";
  return std::string(rt::as<rt::Text>(*value).view());
}

// The keys of a table in the order of its entries, emptied ones left out.
std::vector<std::string> keys_in_order(const rt::Table& table) {
  std::vector<std::string> out;
  // `used` counts slots, emptied ones included, so the result can be shorter than `used`.
  for (std::int64_t i = 0; i < table.used; ++i) {
    if (table.entries[i].value != nullptr) out.push_back(text_of(table.entries[i].key));
  }
  return out;
}

// Returns null both for a field that is absent and for a value that is no description, and raises
// no error in either case. Tests that care about the difference check the kind first.
rt::Object* field_of(rt::Object* description, std::string_view name) {
  if (description == nullptr || !rt::is<rt::UnitDescription>(*description)) return nullptr;
  return rt::description_field(rt::as<rt::UnitDescription>(*description), rt::intern(name));
}

// Looks the unit up among the loaded ones on each call and dereferences the result, so it needs a
// prepared process and must not be called once the bootstrap unit has been taken out of that
// table.
rt::Table& bootstrap_table() {
  rt::Object* bootstrap = rt::find(rt::loaded_units(), rt::bootstrap_unit_name());
  return *rt::as<rt::Unit>(*bootstrap).table;
}

// The set-ups find the maker by its name in this table, so swapping the entry is enough. Call it
// after the process is prepared and before the set-up or load under test.
void replace_maker(rt::BuiltinBody body) {
  rt::store(bootstrap_table(), rt::description_maker_name(), rt::make_builtin("test maker", body));
}

// The three units, whose record phases the tests run directly on new units.
enum class Which { main, secret_logic, utils };

// Callers must deal with `Which::main` first: every value other than `secret_logic` yields the
// set-up of utils.
rt::UnitSetup setup_of(Which which) {
  return which == Which::secret_logic ? app::secret_logic::setup : app::utils::setup;
}
// These are the names under which the units stand in the directory; `run_record` dereferences the
// lookup without a check, so each one has to match an entry there.
const char* name_of(Which which) {
  switch (which) {
    case Which::main:
      return "<main>";
    case Which::secret_logic:
      return "secret_logic";
    case Which::utils:
      return "utils";
  }
  // Reached only for a value outside the enum. With no default label above, a compiler can warn
  // when a new enumerator is left out of the switch.
  return "";
}
// Refers to process-wide state, not a copy. Read `file_path` and `setup_descriptor` only after the
// unit has been prepared, which `run_record` or a load brings about.
const app::UnitOnceState& once_of(Which which) {
  switch (which) {
    case Which::main:
      return app::main_unit::state().once;
    case Which::secret_logic:
      return app::secret_logic::state().once;
    case Which::utils:
      return app::utils::state().once;
  }
  return app::utils::state().once;
}

// Runs the record phase of `which` on `unit`: for `main` its record phase alone (its set-up would run the
// whole program), for the others their whole set-up. Returns what the set-up returned.
rt::Ref<rt::Object> run_record(Which which, rt::Unit& unit) {
  const rt::UnitDirectoryEntry& entry = *rt::find_directory_entry(name_of(which));
  if (which == Which::main) {
    // Its set-up prepares this once before its record phase; here nothing else would.
    app::prepare_unit_once(thread(), app::main_unit::state().once, app::main_unit::preparation_for_start());
    app::record_main_unit(unit, entry, *once_of(which).file_path);
    return rt::share<rt::Object>(unit);
  }
  return setup_of(which)(thread(), unit, entry);
}

// --- The package name ---

struct PackageCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and hold only
  // characters that GoogleTest accepts there. The other case tables follow the same rule.
  const char* label;
  const char* runtime_name;
  const char* package;  // null: nothing stored, the earlier value stays
};

class UnitRecordsPackageName : public ::testing::TestWithParam<PackageCase> {};

TEST_P(UnitRecordsPackageName, IsEverythingBeforeTheLastDot) {
  const PackageCase& c = GetParam();
  test::expect_passes_in_child([&] {
    test::prepare_program();
    rt::Ref<rt::Unit> unit = rt::make_unit(rt::intern(c.runtime_name));
    rt::Text& earlier = rt::intern("earlier value");
    rt::store(*unit->table, *keys().package, earlier);
    ASSERT_TRUE(run_record(Which::secret_logic, *unit)) << test::describe_pending_error(thread());
    rt::Object* package = entry_of(*unit, keys().package);
    if (c.package == nullptr) {
      EXPECT_EQ(package, &earlier);
    } else {
      EXPECT_EQ(text_of(package), c.package);
      EXPECT_EQ(package->holds, 1) << "made for the table, held by it alone";
    }
  });
}

// The cut is at the last dot: "a.b.secret_logic" gives "a.b", and "pkg." gives "pkg" with an empty
// last part. A dot in first place gives an empty package name, which is stored, unlike the case
// with no dot, where nothing is.
INSTANTIATE_TEST_SUITE_P(UnitRecords, UnitRecordsPackageName,
                         ::testing::Values(PackageCase{"NoDot", "secret_logic", nullptr},
                                           PackageCase{"OneDot", "pkg.secret_logic", "pkg"},
                                           PackageCase{"TwoDots", "a.b.secret_logic", "a.b"},
                                           PackageCase{"LeadingDot", ".secret_logic", ""},
                                           PackageCase{"OnlyADot", ".", ""},
                                           PackageCase{"TrailingDot", "pkg.", "pkg"}),
                         [](const auto& info) { return std::string(info.param.label); });

// --- The built-in table entry ---

struct BuiltinsCase {
  const char* label;
  Which which;
  // Whether the key is in the table before the record phase runs.
  bool present_before;
};

class UnitRecordsBuiltinEntry : public ::testing::TestWithParam<BuiltinsCase> {};

TEST_P(UnitRecordsBuiltinEntry, IsStoredOnlyWhenMissing) {
  const BuiltinsCase& c = GetParam();
  test::expect_passes_in_child([&] {
    test::prepare_program();
    rt::Ref<rt::Unit> unit = rt::make_unit(rt::intern(name_of(c.which)));
    // Whatever stands there stays, even a value that is no table at all.
    rt::Object& earlier = rt::nothing();
    if (c.present_before) rt::store(*unit->table, *keys().builtins, earlier);
    ASSERT_TRUE(run_record(c.which, *unit)) << test::describe_pending_error(thread());
    rt::Object* builtins = entry_of(*unit, keys().builtins);
    if (c.present_before) {
      EXPECT_EQ(builtins, &earlier);
    } else if (c.which == Which::main) {
      // The main unit gets the built-in unit itself, while the other units get that unit's table.
      // The two are different objects, so the comparisons by address tell them apart.
      EXPECT_EQ(builtins, &rt::builtin_unit());
    } else {
      EXPECT_EQ(builtins, &rt::builtin_table());
    }
  });
}

INSTANTIATE_TEST_SUITE_P(UnitRecords, UnitRecordsBuiltinEntry,
                         ::testing::Values(BuiltinsCase{"MainMissing", Which::main, false},
                                           BuiltinsCase{"MainPresent", Which::main, true},
                                           BuiltinsCase{"SecretLogicMissing", Which::secret_logic, false},
                                           BuiltinsCase{"SecretLogicPresent", Which::secret_logic, true},
                                           BuiltinsCase{"UtilsMissing", Which::utils, false},
                                           BuiltinsCase{"UtilsPresent", Which::utils, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// --- The entries of a record ---

TEST(UnitRecordsEntries, MainStoresItsNineEntriesInOrder) {
  // The expected list has ten keys for nine stored entries: "@name" is there from the making of
  // the unit, before the record phase runs.
  test::expect_passes_in_child([] {
    test::prepare_program();
    rt::Ref<rt::Unit> unit = rt::make_unit(rt::intern("<main>"));
    ASSERT_TRUE(run_record(Which::main, *unit));
    EXPECT_EQ(keys_in_order(*unit->table),
              (std::vector<std::string>{"@name", "@build", "@package", "@builtins", "@loader", "@description",
                                        "@doc", "@file", "@cached", "@annotations"}));
    EXPECT_EQ(entry_of(*unit, keys().build), &app::build_marker());
    // The main record stores the "nothing" value here, so the key exists. The record of
    // secret_logic leaves the key out when its name has no dot.
    EXPECT_EQ(entry_of(*unit, keys().package), &rt::nothing());
    EXPECT_EQ(entry_of(*unit, keys().description), &rt::nothing());
    EXPECT_EQ(entry_of(*unit, keys().doc), &rt::nothing());
    EXPECT_EQ(entry_of(*unit, keys().file), once_of(Which::main).file_path);
    EXPECT_EQ(entry_of(*unit, keys().cached), &rt::nothing());
    rt::Object* annotations = entry_of(*unit, keys().annotations);
    ASSERT_TRUE(annotations != nullptr && rt::is<rt::Table>(*annotations));
    // `used` would also count emptied slots, so zero means that no entry was ever put into this
    // table.
    EXPECT_EQ(rt::as<rt::Table>(*annotations).used, 0);
  });
}

// A second record phase on the same unit replaces what the first one made: main's loader and
// annotations table, secret_logic's loader and description.
TEST(UnitRecordsEntries, EveryRunStoresANewLoaderAndAnnotationsTableOrDescription) {
  struct Case {
    Which which;
    const char* runtime_name;
    rt::Text* (*fresh_entry)();  // the other entry each run makes anew
    std::intptr_t loader_holds;  // the table's or ours, and the description's if it holds it
  };
  const Case cases[] = {
      {Which::main, "<main>", [] { return keys().annotations; }, 1},
      {Which::secret_logic, "secret_logic", [] { return keys().description; }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime_name);
    test::expect_passes_in_child([&] {
      test::prepare_program();
      rt::Ref<rt::Unit> unit = rt::make_unit(rt::intern(c.runtime_name));
      ASSERT_TRUE(run_record(c.which, *unit)) << test::describe_pending_error(thread());
      rt::Ref<rt::Object> first_loader = rt::share(*entry_of(*unit, keys().loader));
      rt::Ref<rt::Object> first_fresh = rt::share(*entry_of(*unit, c.fresh_entry()));
      if (c.which == Which::main) rt::store(rt::as<rt::Table>(*first_fresh), rt::intern("x"), rt::nothing());

      ASSERT_TRUE(run_record(c.which, *unit)) << test::describe_pending_error(thread());
      rt::Object* loader = entry_of(*unit, keys().loader);
      rt::Object* fresh = entry_of(*unit, c.fresh_entry());
      EXPECT_NE(loader, first_loader.get());
      EXPECT_NE(fresh, first_fresh.get());
      if (c.which == Which::main) {
        EXPECT_EQ(rt::as<rt::Table>(*fresh).used, 0);
      }
      // The replaced values were handed over to the table, which gave them up: only ours are left.
      EXPECT_EQ(first_loader->holds, c.loader_holds);
      EXPECT_EQ(first_fresh->holds, 1);
      EXPECT_EQ(loader->holds, c.loader_holds);
    });
  }
}

TEST(UnitRecordsEntries, SecretLogicStoresItsRecordBeforeItsRoutine) {
  test::expect_passes_in_child([] {
    test::prepare_program();
    rt::Ref<rt::Unit> unit = rt::make_unit(rt::intern("secret_logic"));
    rt::Ref<rt::Object> returned = run_record(Which::secret_logic, *unit);
    ASSERT_TRUE(returned) << test::describe_pending_error(thread());
    // On success the set-up returns the unit it was given, with a hold that `run_record` adopts.
    EXPECT_EQ(returned.get(), unit.get());
    EXPECT_TRUE(no_error_pending(thread()));
    EXPECT_EQ(thread().current_frame, nullptr) << "the set-up's frame was left";
    // No package name (no "."), no annotations table; the cached-file path after the fields, the
    // routine last.
    EXPECT_EQ(keys_in_order(*unit->table),
              (std::vector<std::string>{"@name", "@build", "@builtins", "@loader", "@description", "@doc",
                                        "@file", "@cached", "secret_function"}));
    EXPECT_EQ(entry_of(*unit, keys().build), &app::build_marker());
    EXPECT_EQ(entry_of(*unit, keys().doc), &rt::nothing());
    EXPECT_EQ(entry_of(*unit, keys().cached), &rt::nothing());
    rt::Object* file = entry_of(*unit, keys().file);
    // The entry is the once-prepared path object itself, not an equal copy.
    EXPECT_EQ(file, once_of(Which::secret_logic).file_path);
    EXPECT_TRUE(text_of(file).ends_with("/secret_logic")) << text_of(file);
  });
}

TEST(UnitRecordsEntries, TheLoaderHoldsTheEntryAndNamesItsUnit) {
  test::expect_passes_in_child([] {
    test::prepare_program();
    rt::Ref<rt::Unit> unit = rt::make_unit(rt::intern("utils"));
    ASSERT_TRUE(run_record(Which::utils, *unit));
    rt::Object* loader = entry_of(*unit, keys().loader);
    ASSERT_TRUE(loader != nullptr && rt::is<rt::Loader>(*loader));
    // Compared by address: the loader points at the directory's own entry.
    EXPECT_EQ(rt::as<rt::Loader>(*loader).entry, rt::find_directory_entry("utils"));
    rt::TextBuilder printed;
    printed.append_value(*loader);
    EXPECT_EQ(printed.view(), "<loader of unit 'utils'>");
  });
}

// --- The unit description ---

TEST(UnitRecordsDescription, HoldsItsThreeFieldsWhenTheSetUpReturns) {
  // Runs the set-ups directly, without a load around them, so the state checked is the one a
  // set-up leaves behind.
  test::expect_passes_in_child([] {
    test::prepare_program();
    for (Which which : {Which::secret_logic, Which::utils}) {
      SCOPED_TRACE(name_of(which));
      rt::Ref<rt::Unit> unit = rt::make_unit(rt::intern(name_of(which)));
      ASSERT_TRUE(run_record(which, *unit));
      rt::Object* description = entry_of(*unit, keys().description);
      ASSERT_TRUE(description != nullptr && rt::is<rt::UnitDescription>(*description));
      // Not yet cleared: only the load that ran the set-up does that.
      EXPECT_EQ(field_of(description, "initialising"), &rt::true_value());
      // `origin` and the "@file" entry are the same object, so the two cannot drift apart.
      EXPECT_EQ(field_of(description, "origin"), entry_of(*unit, keys().file));
      EXPECT_EQ(field_of(description, "has_location"), &rt::true_value());
      // The table holds it through the handed-over hold alone.
      EXPECT_EQ(description->holds, 1);
    }
  });
}

TEST(UnitRecordsDescription, TakesAnyFieldAndGivesUpWhatAFieldHeldBefore) {
  test::expect_passes_in_child([] {
    test::prepare_program();
    rt::Ref<rt::Unit> unit = rt::make_unit(rt::intern("described"));
    rt::Object& maker = *rt::find(bootstrap_table(), rt::description_maker_name());
    rt::Ref<rt::Sequence> values = rt::make_sequence({unit.get()});
    rt::Ref<rt::Object> description = rt::call(thread(), maker, *values);
    ASSERT_TRUE(description && rt::is<rt::UnitDescription>(*description));
    EXPECT_EQ(field_of(description.get(), "name"), &rt::intern("described"));
    EXPECT_EQ(field_of(description.get(), "loader"), nullptr) << "the unit has no loader yet";
    EXPECT_EQ(field_of(description.get(), "origin"), nullptr);

    // A field the loading machinery knows, then one it does not, each set twice.
    for (const char* name : {"origin", "some other field"}) {
      SCOPED_TRACE(name);
      rt::Ref<rt::Text> first = rt::make_text("first");
      rt::Ref<rt::Text> second = rt::make_text("second");
      rt::Ref<rt::Text> field = rt::make_text(name);  // not a name: the description interns it
      EXPECT_FALSE(failed(app::set_field(thread(), *description, *field, *first)));
      EXPECT_EQ(field_of(description.get(), name), first.get());
      EXPECT_EQ(first->holds, 2);
      EXPECT_FALSE(failed(app::set_field(thread(), *description, *field, *second)));
      EXPECT_EQ(field_of(description.get(), name), second.get());
      EXPECT_EQ(first->holds, 1) << "the replaced value is given up";
      EXPECT_EQ(second->holds, 2);
    }
    rt::Ref<rt::Object> read =
        description->kind->get_field(thread(), *description, rt::intern("no such field"));
    EXPECT_FALSE(read);
    EXPECT_TRUE(rt::error_is(thread(), rt::errors().missing_field));
    rt::clear_error(thread());
  });
}

TEST(UnitRecordsDescription, AfterARunTheLoadHasClearedInitialising) {
  // Uses `run_in_child` because the output is checked too. The parent compares the exit status and
  // the text after the child has ended.
  test::ChildResult r = test::run_in_child([] {
    test::prepare_program();
    // Loading the main unit runs the whole program, which in turn loads the two other units; that
    // is why their entries can be looked up right after it.
    rt::Unit& main_unit = test::load_program_unit(app::main_unit::runtime_name);
    for (const char* name : {"secret_logic", "utils"}) {
      SCOPED_TRACE(name);
      rt::Object* loaded = rt::find(rt::loaded_units(), rt::intern(name));
      ASSERT_NE(loaded, nullptr);
      rt::Unit& unit = rt::as<rt::Unit>(*loaded);
      rt::Object* description = entry_of(unit, keys().description);
      // A set-up alone leaves this field true, as the test of the three fields shows; the false
      // value here comes from the load around it.
      EXPECT_EQ(field_of(description, "initialising"), &rt::false_value());
      EXPECT_EQ(field_of(description, "origin"), entry_of(unit, keys().file));
      EXPECT_TRUE(text_of(field_of(description, "origin")).ends_with(std::string("/") + name));
      EXPECT_EQ(field_of(description, "has_location"), &rt::true_value());
      EXPECT_EQ(entry_of(unit, keys().build), &app::build_marker());
    }
    EXPECT_EQ(entry_of(main_unit, keys().build), &app::build_marker());
    EXPECT_EQ(entry_of(main_unit, keys().description), &rt::nothing());
    rt::Object* annotations = entry_of(main_unit, keys().annotations);
    ASSERT_TRUE(annotations != nullptr && rt::is<rt::Table>(*annotations));
    EXPECT_EQ(rt::as<rt::Table>(*annotations).used, 0);
    // A failed EXPECT is recorded only in the child's own memory. Ending with status 1 makes it
    // visible to the parent's check of `exit_status`.
    if (::testing::Test::HasFailure()) _exit(1);
  });
  EXPECT_EQ(r.exit_status, 0) << r;
  // The exact text also shows that the program's body ran once and only once.
  EXPECT_EQ(r.out, "Start app\nResult: 7\nHEHEHEH\n");
}

// A description of the test's own that refuses to set the field named by `picky_refuses`, or, while
// that is null, every field but the initialising one.
struct PickyDescription : rt::Object {
  static const rt::Kind kind;
  // Owned: `make_picky` puts the table's only hold here and `release_picky` gives it up.
  rt::Table* fields;
};

void release_picky(rt::Object& o) {
  rt::give_up_hold(*static_cast<PickyDescription&>(o).fields);
  rt::deallocate(&o);
}
rt::Result<> get_picky(rt::ThreadState& ts, rt::Object& self, rt::Text& name) {
  rt::Object* value = rt::find(*static_cast<PickyDescription&>(self).fields, name);
  if (value == nullptr) return rt::raise(ts, rt::errors().missing_field, "no such field");
  return rt::share(*value);
}
rt::Text* picky_refuses = nullptr;
bool picky_hides_its_refusal = false;  // raises, yet reports success

// Has three outcomes: the value is stored, an error is raised with a failing status, or an error
// is raised with status ok. The last stands for a setter whose status cannot be relied on.
rt::Status set_picky(rt::ThreadState& ts, rt::Object& self, rt::Text& name, rt::Object& value) {
  // With `picky_refuses` null, `initialising` is accepted and `origin` is refused. With it set to
  // `origin`, only `origin` is refused and `initialising` is stored.
  bool refused = picky_refuses == nullptr ? &name != rt::unit_keys().initialising : &name == picky_refuses;
  if (refused && picky_hides_its_refusal) {
    rt::raise(ts, rt::errors().type, "refused");
    return rt::Status::ok;
  }
  if (refused) return rt::raise_status(ts, rt::errors().type, "refused");
  rt::store(*static_cast<PickyDescription&>(self).fields, name, value);
  return rt::Status::ok;
}
const rt::Kind PickyDescription::kind = {
    .name = "picky description", .release = release_picky, .get_field = get_picky, .set_field = set_picky};

// Lets a test inspect the description after a failed load, when the unit that held it may be gone.
// Null until `make_picky` has run, which the tests assert before use.
rt::Object* last_picky = nullptr;  // a hold of the test's own

rt::Result<> make_picky(rt::ThreadState&, rt::Sequence&, rt::Table*) {
  auto* d = static_cast<PickyDescription*>(rt::allocate(sizeof(PickyDescription)));
  rt::init_header(*d, PickyDescription::kind);
  d->fields = rt::make_table().leak();
  rt::take_hold(*d);
  last_picky = d;
  return rt::Result<>::handing_over(d);
}

TEST(UnitRecordsDescription, AFailedSetUpLeavesInitialisingTrue) {
  test::expect_passes_in_child([] {
    test::prepare_program();
    replace_maker(make_picky);
    rt::Ref<rt::Object> loaded = rt::load_unit_by_name(thread(), rt::intern("utils"));
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(error_pending_with(thread(), rt::errors().type, "refused"));
    ASSERT_NE(last_picky, nullptr);
    rt::Ref<rt::Object> initialising = get_picky(thread(), *last_picky, *keys().initialising);
    EXPECT_EQ(initialising.get(), &rt::true_value());
  });
}

TEST(UnitRecordsDescription, ARefusedInitialisingFieldFailsNothing) {
  test::expect_passes_in_child([] {
    test::prepare_program();
    picky_refuses = rt::unit_keys().initialising;
    replace_maker(make_picky);
    rt::Ref<rt::Object> loaded = rt::load_unit_by_name(thread(), rt::intern("utils"));
    EXPECT_TRUE(loaded) << test::describe_pending_error(thread());
    EXPECT_TRUE(no_error_pending(thread()));
    ASSERT_NE(last_picky, nullptr);
    rt::Ref<rt::Object> origin = get_picky(thread(), *last_picky, rt::intern("origin"));
    EXPECT_EQ(origin.get(), app::utils::state().once.file_path);
  });
}

TEST(UnitRecordsDescription, ASetterThatHidesItsRefusalOfInitialisingFailsNothing) {
  test::expect_passes_in_child([] {
    test::prepare_program();
    picky_refuses = rt::unit_keys().initialising;
    picky_hides_its_refusal = true;
    replace_maker(make_picky);
    rt::Ref<rt::Object> loaded = rt::load_unit_by_name(thread(), rt::intern("utils"));
    EXPECT_TRUE(loaded) << test::describe_pending_error(thread());
    // The setter reported success, so the status alone would not reveal the error it raised. The
    // error must have been dropped all the same, or it would surface in later, unrelated code.
    EXPECT_TRUE(no_error_pending(thread()));
  });
}

// The counterpart of the test above: for `origin` an error that is pending despite status ok
// counts as a failure, while for `initialising` it is dropped.
TEST(UnitRecordsDescription, ASetterThatHidesItsRefusalOfOriginFailsAtStepOne) {
  test::expect_passes_in_child([] {
    test::prepare_program();
    picky_refuses = &rt::intern("origin");
    picky_hides_its_refusal = true;
    replace_maker(make_picky);
    rt::Ref<rt::Object> loaded = rt::load_unit_by_name(thread(), rt::intern("utils"));
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(error_pending_with(thread(), rt::errors().type, "refused"));
    // The set-up of utils left by its own error exit, so the trace names it at step 1.
    rt::Object* trace = thread().error.trace;
    ASSERT_TRUE(trace != nullptr && rt::is<app::TraceEntry>(*trace));
    EXPECT_EQ(rt::as<app::TraceEntry>(*trace).step, 1);
    // The descriptor identifies the routine behind the frame, so this tells the set-up of utils
    // from any other frame that stopped at step 1.
    EXPECT_EQ(rt::as<app::TraceEntry>(*trace).frame->descriptor, app::utils::state().once.setup_descriptor);
    rt::clear_error(thread());
  });
}

// --- Fields that a description refuses ---

rt::Result<> make_read_only(rt::ThreadState&, rt::Sequence&, rt::Table*) {
  return rt::share<rt::Object>(app::build_marker());
}
rt::Result<> make_fieldless(rt::ThreadState&, rt::Sequence&, rt::Table*) { return rt::make_table(); }

struct RefusedCase {
  const char* label;
  rt::BuiltinBody maker;
  const char* message;
};

class UnitRecordsRefusedField : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(UnitRecordsRefusedField, LeavesTheSetUpAtStepOne) {
  const RefusedCase& c = GetParam();
  test::expect_passes_in_child([&] {
    test::prepare_program();
    // Has to come after `prepare_program`, which sets up the table that it changes.
    replace_maker(c.maker);
    rt::Ref<rt::Unit> unit = rt::make_unit(rt::intern("secret_logic"));
    EXPECT_FALSE(run_record(Which::secret_logic, *unit));
    EXPECT_TRUE(error_pending_with(thread(), rt::errors().type, c.message));
    // One trace entry: the set-up's own frame at step 1.
    rt::Object* trace = thread().error.trace;
    ASSERT_TRUE(trace != nullptr && rt::is<app::TraceEntry>(*trace));
    const app::TraceEntry& entry = rt::as<app::TraceEntry>(*trace);
    EXPECT_EQ(entry.step, 1);
    // `run_record` calls the set-up directly, with no frame around it, so no further entry is
    // linked to this one.
    EXPECT_EQ(entry.link, nullptr);
    EXPECT_EQ(entry.frame->descriptor, once_of(Which::secret_logic).setup_descriptor);
    EXPECT_EQ(thread().current_frame, nullptr);
    // The fields were tried on what the maker returned; no cached-file path and no routine follow.
    EXPECT_NE(entry_of(*unit, keys().file), nullptr);
    EXPECT_NE(entry_of(*unit, keys().description), nullptr);
    // "@cached" and the routine are stored after the description's fields, so null here shows that
    // the set-up stopped in between and did not run on.
    EXPECT_EQ(entry_of(*unit, keys().cached), nullptr);
    EXPECT_EQ(entry_of(*unit, &rt::intern("secret_function")), nullptr);
    rt::clear_error(thread());
  });
}

// Both messages name `origin`, although `initialising` is tried first: that earlier refusal is
// passed over, and `origin` is the first field whose refusal counts.
INSTANTIATE_TEST_SUITE_P(
    UnitRecords, UnitRecordsRefusedField,
    ::testing::Values(RefusedCase{"ReadOnly", make_read_only,
                                  "'build marker' object has only read-only attributes (assign to origin)"},
                      RefusedCase{"NoAttributes", make_fieldless,
                                  "'table' object has no attributes (assign to origin)"}),
    [](const auto& info) { return std::string(info.param.label); });

// The same refusal as above, but through a full process start, to check what a user would see: a
// report on the error output and an ordinary status 1.
TEST(UnitRecordsRefusedField, ARunReportsItAndEndsWithStatusOne) {
  test::ChildResult r = test::run_in_child([] {
    app::prepare_process("app_tests");
    replace_maker(make_fieldless);
    app::process_start(app::program_units(), "app_tests");
  });
  EXPECT_EQ(r.exit_status, 1) << r;
  // Nothing is printed because the import fails before the program writes its first line.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("'table' object has no attributes (assign to origin)"), std::string::npos) << r;
  EXPECT_NE(r.err.find("<module secret_logic>"), std::string::npos) << r;
}

// --- A description maker that fails ---

rt::Result<> failing_maker(rt::ThreadState& ts, rt::Sequence& positional, rt::Table*) {
  // What the record holds by the time the maker runs.
  std::string seen = "seen:";
  for (const std::string& key : keys_in_order(*rt::as<rt::Unit>(*positional.items[0]).table))
    seen += " " + key;
  seen += "\n";
  rt::write_best_effort(2, seen);
  return rt::raise(ts, rt::errors().import, "no description for this unit");
}

// Leaves no entry under the maker's name, so the lookup fails before any maker is called.
void remove_maker() { (void)rt::take_away(bootstrap_table(), rt::description_maker_name()); }
void install_failing_maker() { replace_maker(failing_maker); }

struct FailingMakerCase {
  const char* label;
  // Called in the child after `prepare_process`, since both functions change the bootstrap unit's
  // table.
  void (*arrange)();
  const char* message;  // of the error that the report shows
  const char* seen;     // what the maker saw of the record, or null
};

class UnitRecordsFailingMaker : public ::testing::TestWithParam<FailingMakerCase> {};

// A maker that is missing or fails ends the process by SIGABRT, unlike a refused field, which is
// reported as an ordinary error with status 1.
TEST_P(UnitRecordsFailingMaker, ReportsAndAbortsNeverStatusOne) {
  const FailingMakerCase& c = GetParam();
  test::ChildResult r = test::run_in_child([&] {
    app::prepare_process("app_tests");
    c.arrange();
    app::process_start(app::program_units(), "app_tests");
  });
  EXPECT_TRUE(r.killed_by(SIGABRT)) << r;
  EXPECT_FALSE(r.exited()) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r;
  if (c.seen != nullptr) {
    EXPECT_NE(r.err.find(c.seen), std::string::npos) << r;
  }
}

// The expected list ends in a newline straight after "@loader", so the match fails if any further
// key, such as "@description", is already stored. In the "Missing" case no maker runs, so there is
// nothing to look for.
INSTANTIATE_TEST_SUITE_P(UnitRecords, UnitRecordsFailingMaker,
                         ::testing::Values(FailingMakerCase{"ReturnsNothing", install_failing_maker,
                                                            "no description for this unit",
                                                            "seen: @name @build @builtins @loader\n"},
                                           FailingMakerCase{"Missing", remove_maker,
                                                            "name 'make_description' is not defined",
                                                            nullptr}),
                         [](const auto& info) { return std::string(info.param.label); });

// --- The bootstrap unit and the build marker ---

int maker_calls = 0;
// Must be set before `counting_maker` is first called, as that dereferences it.
rt::Object* original_maker = nullptr;

rt::Result<> counting_maker(rt::ThreadState& ts, rt::Sequence& positional, rt::Table*) {
  ++maker_calls;
  return rt::call(ts, *original_maker, positional);
}

TEST(UnitRecordsBootstrap, TheMakerIsFetchedByNameFromTheUnitHeldSinceStart) {
  test::expect_passes_in_child([] {
    test::prepare_program();
    original_maker = rt::find(bootstrap_table(), rt::description_maker_name());
    ASSERT_NE(original_maker, nullptr);
    // Kept in a reference now, because `bootstrap_table` could no longer find the unit once the
    // next step has removed it.
    rt::Table& bootstrap = bootstrap_table();
    // Held since process start: taking it out of the table of loaded units changes nothing.
    ASSERT_TRUE(rt::take_away(rt::loaded_units(), rt::bootstrap_unit_name()));
    rt::BuiltinRoutine& counting = rt::make_builtin("counting maker", counting_maker);
    rt::store(bootstrap, rt::description_maker_name(), counting);
    // Counted after the store, so the table's own hold is part of the starting value and only
    // holds left over from the calls would show.
    intptr_t holds_before = counting.holds;
    for (Which which : {Which::secret_logic, Which::utils}) {
      rt::Ref<rt::Unit> unit = rt::make_unit(rt::intern(name_of(which)));
      EXPECT_TRUE(run_record(which, *unit)) << test::describe_pending_error(thread());
    }
    // One call for each of the two set-ups, which shows that both used the replaced entry and not
    // a maker remembered from earlier.
    EXPECT_EQ(maker_calls, 2);
    EXPECT_EQ(counting.holds, holds_before) << "the maker is let go of after each call";
  });
}

TEST(UnitRecordsBuildMarker, TellsHowTheProgramWasBuiltAndStarted) {
  test::expect_passes_in_child([] {
    test::prepare_program();
    app::BuildMarker& marker = app::build_marker();
    auto field = [&](std::string_view name) -> rt::Object* {
      rt::Ref<rt::Object> value = app::BuildMarker::kind.get_field(thread(), marker, rt::intern(name));
      return value.get();  // the marker's table keeps its own hold
    };
    EXPECT_EQ(field("directory"), &app::executable_directory());
    EXPECT_EQ(text_of(field("started_as")), "app_tests");
    EXPECT_EQ(text_of(field("main_unit")), app::main_unit::runtime_name);
    EXPECT_TRUE(text_of(field("build_tool")).starts_with("g++ "));
    EXPECT_FALSE(text_of(field("modes")).empty());
    EXPECT_TRUE(no_error_pending(thread()));

    EXPECT_EQ(field("no_such_field"), nullptr);
    EXPECT_TRUE(rt::error_is(thread(), rt::errors().missing_field));
    rt::clear_error(thread());

    rt::Object& modes = *field("modes");
    EXPECT_TRUE(failed(app::set_field(thread(), marker, rt::intern("modes"), rt::nothing())));
    EXPECT_TRUE(error_pending_with(thread(), rt::errors().type,
                                   "'build marker' object has only read-only attributes (assign to modes)"));
    rt::clear_error(thread());
    EXPECT_EQ(field("modes"), &modes);
  });
}

// --- The run-time name ---

struct RunTimeNameCase {
  const char* label;
  bool present;  // else taken away; when present it is an Integer
  // A function and not a reference, so the error kind is looked up when the test body runs and not
  // when the table of cases is built.
  rt::ErrorKind& (*kind)();
  const char* message;
};

rt::ErrorKind& name_error() { return rt::errors().name; }
rt::ErrorKind& type_error() { return rt::errors().type; }

class UnitRecordsRunTimeName : public ::testing::TestWithParam<RunTimeNameCase> {};

TEST_P(UnitRecordsRunTimeName, ThatCannotBeReadFailsAtStepOne) {
  const RunTimeNameCase& c = GetParam();
  test::expect_passes_in_child([&] {
    test::prepare_program();
    rt::Ref<rt::Unit> unit = rt::make_unit(rt::intern("utils"));
    if (c.present) {
      // Replaces the name that `make_unit` stored with an integer, so the key is found but its
      // value is of the wrong kind.
      rt::store(*unit->table, *keys().name, *app::shared_constants().one);
    } else {
      // Relies on `make_unit` having stored the name; the assertion stops the test if there was
      // none to take away.
      ASSERT_TRUE(rt::take_away(*unit->table, *keys().name));
    }
    EXPECT_FALSE(run_record(Which::utils, *unit));
    EXPECT_TRUE(error_pending_with(thread(), c.kind(), c.message));
    rt::Object* trace = thread().error.trace;
    ASSERT_TRUE(trace != nullptr && rt::is<app::TraceEntry>(*trace));
    EXPECT_EQ(rt::as<app::TraceEntry>(*trace).step, 1);
    EXPECT_EQ(rt::as<app::TraceEntry>(*trace).frame->descriptor, once_of(Which::utils).setup_descriptor);
    EXPECT_EQ(thread().current_frame, nullptr);
    // The name is read before the loader is stored, so a name that cannot be read leaves no loader
    // entry.
    EXPECT_EQ(entry_of(*unit, keys().loader), nullptr);
    rt::clear_error(thread());
  });
}

INSTANTIATE_TEST_SUITE_P(
    UnitRecords, UnitRecordsRunTimeName,
    ::testing::Values(RunTimeNameCase{"Missing", false, name_error, "name '@name' is not defined"},
                      RunTimeNameCase{"NotAText", true, type_error, "a unit's run-time name must be a text"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
