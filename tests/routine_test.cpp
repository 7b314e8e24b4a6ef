// Routine descriptors and routine objects: the six descriptors as one table, the guard body, a
// descriptor maker that fails, the fields, holds and binding figures of routine objects, calls of
// other forms, and a second run of a set-up.
//
// Every test changes process-wide state (once-only marks, the guard body, loaded units), so each
// runs its body in a child; a GoogleTest failure inside the child shows on its output and ends it with
// status 1.
#include "routine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "constants.h"
#include "file_path.h"
#include "main.h"
#include "runtime/call.h"
#include "runtime/error.h"
#include "runtime/number.h"
#include "runtime/sequence.h"
#include "runtime/table.h"
#include "runtime/thread.h"
#include "secret_logic.h"
#include "support/child.h"
#include "support/error_assert.h"
#include "support/program.h"
#include "utils.h"

namespace {

// Checks the descriptors and routine objects that the three program units build, and the calls
// that go through them. Each child first prepares the program, then loads units or makes
// descriptors and routines by hand, and reads the result through the process-wide unit state. Most
// comparisons are by address, since descriptors, names and paths are meant to be shared rather
// than copied. Call tests look at the pending error after a failed call and clear it before the
// next one. Where output matters, the parent compares what the child wrote with these lines.
constexpr std::string_view program_lines = "Start app\nResult: 7\nHEHEHEH\n";

// Copies the names out as strings, so that lists compare by content and not by the address of the
// text objects. Nothing here checks an item's kind before the cast, so the sequence must hold only
// Texts.
std::vector<std::string> names_of(const rt::Sequence& s) {
  std::vector<std::string> names;
  for (std::int64_t i = 0; i < s.size; ++i) names.emplace_back(rt::as<rt::Text>(*s.items[i]).view());
  return names;
}

// Built at run time because the expected path depends on where the test program lies: with the
// directory /a/b, "utils" gives /a/b/utils.
std::string path_of(std::string_view file_name) {
  return std::string(app::executable_directory().view()) + "/" + std::string(file_name);
}

// What every unit keeps, seen the same way for all three.
struct UnitView {
  // The name the unit is loaded by. For main it is "<main>", while its file path ends in plain
  // "main".
  const char* runtime_name;
  // The name the unit's routine is stored under, in its own table and, once the program has run,
  // in main's table too.
  const char* routine;
  // A reference, so a view shows the state as it is now. A test that needs the earlier state must
  // copy it before it changes.
  app::UnitOnceState& once;
  // A reference to the pointer itself, so a unit set after the view was made is seen as well.
  rt::Unit*& unit;
  // A window on the unit's own table of constants. It holds none of them and follows later changes
  // to the table.
  std::span<rt::Object*> constants;
};

// The views may be built at any time, but what they lead to is only of use once the units have
// been loaded.
std::vector<UnitView> units() {
  auto& m = app::main_unit::state();
  auto& s = app::secret_logic::state();
  auto& u = app::utils::state();
  return {
      {"<main>", "main", m.once, m.unit, m.constants},
      {"secret_logic", "secret_function", s.once, s.unit, s.constants},
      {"utils", "helper", u.once, u.unit, u.constants},
  };
}

// Runs the whole program in this child.
void run_program_units() {
  // Preparation has to come first. Loading main is then enough for all three units, as the tests
  // go straight on to read the state of the other two.
  test::prepare_program();
  test::load_program_unit(app::main_unit::runtime_name);
}

TEST(RoutinesDescriptors, TheSixDescriptors) {
  test::ChildResult r = test::expect_passes_in_child([] {
    run_program_units();
    struct Row {
      const app::RoutineDescriptor* d;
      std::string file_path;
      int first_step, flags;
      std::string name;
      std::vector<std::string> local_names;
      int parameter_count;
    };
    // The rows below copy the descriptor pointers out of these states, so the program has to have
    // run before the table is built.
    auto& m = app::main_unit::state().once;
    auto& s = app::secret_logic::state().once;
    auto& u = app::utils::state().once;
    // Set-up descriptors start at step 1 with flags 0 and no locals; routine descriptors carry
    // flags 3. For secret_function the one parameter x comes first among its three locals, so its
    // local count is 3 and its parameter count 1.
    const Row rows[] = {
        {m.setup_descriptor, path_of("main"), 1, 0, "<module>", {}, 0},
        {m.routine_descriptor, path_of("main"), 4, 3, "main", {"result"}, 0},
        {s.setup_descriptor, path_of("secret_logic"), 1, 0, "<module secret_logic>", {}, 0},
        {s.routine_descriptor, path_of("secret_logic"), 2, 3, "secret_function", {"x", "sum", "i"}, 1},
        {u.setup_descriptor, path_of("utils"), 1, 0, "<module utils>", {}, 0},
        {u.routine_descriptor, path_of("utils"), 2, 3, "helper", {}, 0},
    };
    // Without this check, the comparison of guard bodies in the loop would also pass if every one
    // of them were null.
    ASSERT_NE(app::guard_body(), nullptr);
    for (const Row& row : rows) {
      ASSERT_NE(row.d, nullptr) << row.name;
      const app::RoutineDescriptor& d = *row.d;
      SCOPED_TRACE(row.name);
      EXPECT_EQ(d.file_path->view(), row.file_path);
      EXPECT_EQ(d.first_step, row.first_step);
      EXPECT_EQ(d.flags, row.flags);
      EXPECT_EQ(d.name->view(), row.name);
      // Compares addresses: both fields must lead to the same text object, not merely to equal
      // texts.
      EXPECT_EQ(d.qualified_name, d.name);
      EXPECT_EQ(names_of(*d.local_names), row.local_names);
      EXPECT_EQ(d.local_count, static_cast<int>(row.local_names.size()));
      EXPECT_EQ(d.free_names->size, 0);
      EXPECT_EQ(d.cell_names->size, 0);
      EXPECT_EQ(d.parameter_count, row.parameter_count);
      EXPECT_EQ(d.keyword_only_count, 0);
      EXPECT_EQ(d.positional_only_count, 0);
      EXPECT_EQ(d.guard_body, app::guard_body()) << "one guard body for the process";
    }
    // Both descriptors of a unit name the one file path the unit keeps.
    for (const UnitView& v : units()) {
      // Again by address: an equal path in a second text object would fail here.
      EXPECT_EQ(v.once.setup_descriptor->file_path, v.once.file_path) << v.runtime_name;
      EXPECT_EQ(v.once.routine_descriptor->file_path, v.once.file_path) << v.runtime_name;
    }
  });
  // The exact output also shows that main ran once, since a second run would write the three lines
  // again.
  EXPECT_EQ(r.out, program_lines);
}

TEST(RoutinesDescriptors, TheGuardBodyIsMadeOnTheFirstDescriptorAndFailsWhenRun) {
  test::expect_passes_in_child([] {
    test::prepare_program();
    // Preparing the program makes no descriptor yet. This can only be seen in a process where no
    // unit has been loaded, which the child provides.
    ASSERT_EQ(app::guard_body(), nullptr);
    // One unit is loaded alone so that the guard body can be noted before the second unit makes
    // its own descriptors.
    test::load_program_unit("utils");
    rt::Object* guard = app::guard_body();
    ASSERT_NE(guard, nullptr);
    EXPECT_EQ(app::utils::state().once.setup_descriptor->guard_body, guard);
    test::load_program_unit("secret_logic");
    // The second unit finds the guard body already made and must not replace it, since the
    // descriptors of utils still lead to the first one.
    EXPECT_EQ(app::guard_body(), guard);

    rt::ThreadState& ts = rt::main_thread();
    // Run twice to show that failing uses nothing up: the second run must end with the same error
    // as the first.
    for (int run = 0; run < 2; ++run) {
      rt::Ref<rt::Object> result = rt::call(ts, *guard, rt::empty_sequence());
      EXPECT_FALSE(result);
      EXPECT_TRUE(error_pending_with(ts, rt::errors().runtime, "a routine descriptor's guard body was run"));
      // Cleared so that the next round sees its own error and not the one left from this round.
      rt::clear_error(ts);
    }
  });
}

TEST(RoutinesDescriptors, TheMakerRejectsValuesThatDoNotMakeADescriptor) {
  test::expect_passes_in_child([] {
    test::prepare_program();
    rt::ThreadState& ts = rt::main_thread();
    rt::Text& name = rt::intern("r");
    rt::Ref<rt::Sequence> two = rt::make_sequence({&rt::intern("a"), &rt::intern("b")});
    rt::Ref<rt::Sequence> not_names = rt::make_sequence({&rt::small_integer(1)});
    rt::Object& path = rt::intern("/p");
    struct Case {
      const char* what;
      rt::Object* file_path;
      rt::Object* local_names;
      int parameters, keyword_only, positional_only;
    };
    // Each row breaks one rule and keeps the others. In the fourth, 2 parameters and 1 by keyword
    // only make 3, against two local names. In the last, 2 positional-only values fit the two
    // names but exceed the 1 positional parameter.
    const Case cases[] = {
        {"a path that is no text", &rt::small_integer(3), nullptr, 0, 0, 0},
        {"local names that are no names", &path, not_names.get(), 0, 0, 0},
        {"local names that are no sequence", &path, &rt::intern("a"), 0, 0, 0},
        {"more parameters than locals", &path, two.get(), 2, 1, 0},
        {"a negative count", &path, two.get(), -1, 0, 0},
        {"more positional-only than positional", &path, two.get(), 1, 0, 2},
    };
    for (const Case& c : cases) {
      rt::Ref<app::RoutineDescriptor> d =
          app::make_descriptor(ts, *c.file_path, 1, 0, name, name, c.local_names, nullptr, c.parameters,
                               c.keyword_only, c.positional_only);
      EXPECT_FALSE(d) << c.what;
      // The result alone is not enough: a maker that gave nothing back without raising a type
      // error would leave its caller with no reason for the failure.
      EXPECT_TRUE(rt::error_pending(ts) && rt::error_is(ts, rt::errors().type)) << c.what;
      rt::clear_error(ts);
    }
    // The nothing value stands for the empty text and the empty sequence.
    rt::Ref<app::RoutineDescriptor> d =
        app::make_descriptor(ts, rt::nothing(), 7, 3, name, name, &rt::nothing(), nullptr, 0, 0, 0);
    ASSERT_TRUE(d);
    // Compared by address with the shared constants, so making a descriptor without a path or
    // names must not create new empty objects.
    EXPECT_EQ(d->file_path, app::shared_constants().empty_text);
    EXPECT_EQ(d->local_names, app::shared_constants().empty_sequence);
    // The free names were passed as a null pointer rather than as the nothing value, and end up as
    // the same shared empty sequence.
    EXPECT_EQ(d->free_names, app::shared_constants().empty_sequence);
    EXPECT_EQ(d->local_count, 0);
    // A descriptor holds the names it is given.
    rt::Ref<rt::Text> own_name = rt::make_text("own");
    // Read before the maker runs, so that the check below measures only the holds the descriptor
    // adds.
    std::intptr_t before = own_name->holds;
    rt::Ref<app::RoutineDescriptor> held =
        app::make_descriptor(ts, path, 1, 0, *own_name, *own_name, two.get(), nullptr, 2, 0, 0);
    ASSERT_TRUE(held);
    // The same text is passed as name and as qualified name, and each field takes a hold of its
    // own, so a count of 1 becomes 3.
    EXPECT_EQ(own_name->holds, before + 2);
    EXPECT_EQ(names_of(*held->local_names), (std::vector<std::string>{"a", "b"}));
  });
}

TEST(RoutinesDescriptors, AMakerFailureInTheSetUpIsReportedThenAborts) {
  test::ChildResult r = test::run_in_child([] {
    test::prepare_program();
    // The constants of secret_logic with a parameter count its three local names cannot carry.
    static rt::Object* constants[app::secret_logic::constant_count];
    const app::UnitPreparation broken = {
        .constants = &app::secret_logic::constants,
        .table = constants,
        .file_name = 7,
        .setup_name = 8,
        .routine_name = 6,
        .local_names = 9,
        .routine_first_step = 2,
        .parameter_count = 4,
    };
    // A state of its own, apart from the one secret_logic keeps, so the preparation does not meet
    // marks left by a real load.
    app::UnitOnceState once;
    app::prepare_unit_once(rt::main_thread(), once, broken);
    // Reached only if the preparation returns. The child then ends with status 0, which is not the
    // abort the parent expects, so the test fails. Using _exit also skips the exit handlers
    // inherited from the parent.
    _exit(0);
  });
  EXPECT_TRUE(r.killed_by(SIGABRT)) << r;
  EXPECT_EQ(r.out, "");
  // Only part of the message is matched, so the words around it may change without breaking the
  // test.
  EXPECT_NE(r.err.find("do not fit its local names"), std::string::npos) << r;
}

TEST(RoutinesObjects, TheThreeRoutineObjects) {
  test::expect_passes_in_child([] {
    run_program_units();
    rt::Unit& main = test::load_program_unit("<main>");
    for (const UnitView& v : units()) {
      SCOPED_TRACE(v.routine);
      // Loading by name again is expected to hand back the unit that is already there; the
      // identity checks below rest on it.
      rt::Unit& own = test::load_program_unit(v.runtime_name);
      rt::Object& value = test::unit_value(own, v.routine);
      ASSERT_TRUE(rt::is<app::RoutineObject>(value));
      auto& r = rt::as<app::RoutineObject>(value);
      // The unit table of main holds the same object under the same name.
      EXPECT_EQ(&test::unit_value(main, v.routine), &value);
      EXPECT_EQ(r.name->view(), v.routine);
      // By address, so the name must be the interned text itself and not an equal copy.
      EXPECT_EQ(r.name, &rt::intern(v.routine));
      EXPECT_EQ(r.qualified_name, r.name);
      EXPECT_EQ(r.descriptor, v.once.routine_descriptor);
      // Absent defaults are stored as the nothing value, whereas absent keyword defaults,
      // annotations and documentation stay null. Code that reads these fields has to tell the two
      // forms apart.
      EXPECT_EQ(r.defaults, &rt::nothing());
      EXPECT_EQ(r.keyword_defaults, nullptr);
      EXPECT_EQ(r.annotations, nullptr);
      EXPECT_EQ(r.unit, &own);
      EXPECT_EQ(r.documentation, nullptr);
      EXPECT_EQ(r.captured_count, 0);
      EXPECT_EQ(r.default_count, 0);
      EXPECT_EQ(r.positional_count, r.descriptor->parameter_count);
      EXPECT_EQ(r.keyword_only_count, 0);
      EXPECT_EQ(r.positional_only_count, 0);
      EXPECT_FALSE(r.collects_extra);
      EXPECT_TRUE(r.simple_binding);
      std::vector<std::string> parameters;
      // The list covers the parameters only, not every local: secret_function has the locals x,
      // sum and i but lists just x.
      for (rt::Object* p : r.parameter_names) parameters.emplace_back(rt::as<rt::Text>(*p).view());
      // The string_view makes this a comparison of characters; two plain const char pointers would
      // be compared by address.
      EXPECT_EQ(parameters, v.routine == std::string_view("secret_function") ? std::vector<std::string>{"x"}
                                                                             : std::vector<std::string>{});
    }
  });
}

// A body for routine objects made by the tests: hands back its first value.
rt::Result<> first_value(rt::ThreadState&, app::RoutineObject&, rt::Object* const* values) {
  // Hands back a hold of its own, so the result outlives the values passed in. It reads the first
  // value without a count, so it may only run for routines called with at least one.
  return rt::share<rt::Object>(*values[0]);
}

TEST(RoutinesObjects, TheObjectHoldsWhatItIsGivenAndGivesItBackWhenReleased) {
  test::expect_passes_in_child([] {
    test::prepare_program();
    rt::ThreadState& ts = rt::main_thread();
    rt::Ref<rt::Sequence> locals = rt::make_sequence({&rt::intern("a"), &rt::intern("b")});
    rt::Ref<app::RoutineDescriptor> d = app::make_descriptor(ts, rt::intern("/f"), 2, 3, rt::intern("r"),
                                                             rt::intern("r"), locals.get(), nullptr, 2, 0, 0);
    ASSERT_TRUE(d);
    // Made fresh rather than interned, so that the hold counts start at 1 and every change below
    // comes from the routine object.
    rt::Ref<rt::Text> name = rt::make_text("held_name");
    rt::Ref<rt::Text> qualified = rt::make_text("outer.held_name");
    rt::Ref<rt::Text> doc = rt::make_text("documentation");
    rt::Ref<rt::Sequence> defaults = rt::make_sequence({&rt::small_integer(9)});
    rt::Ref<rt::Table> keyword_defaults = rt::make_table();
    rt::Ref<rt::Table> annotations = rt::make_table();
    rt::Ref<rt::Unit> unit = rt::make_unit(rt::intern("scratch"));
    // Measured rather than taken as 1, because the check below is only that the routine adds
    // nothing to it.
    std::intptr_t unit_holds = unit->holds;
    // The caller's own holds on what is handed over, besides the one it hands over.
    rt::Ref<rt::Sequence> defaults_seen = defaults;
    rt::Ref<rt::Table> keyword_defaults_seen = keyword_defaults;
    rt::Ref<rt::Table> annotations_seen = annotations;

    // Two ways of passing meet here: name, qualified name and documentation are lent, and the
    // object takes its own hold on each, while defaults, keyword defaults and annotations are
    // moved in together with the hold they carry.
    rt::Ref<app::RoutineObject> r =
        app::make_routine(first_value, *name, qualified.get(), *d, std::move(defaults),
                          std::move(keyword_defaults), std::move(annotations), *unit, doc.get(), nullptr, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->holds, 1);
    EXPECT_EQ(name->holds, 2);
    EXPECT_EQ(qualified->holds, 2);
    EXPECT_EQ(doc->holds, 2);
    // Two holds existed before the call, `defaults` and `defaults_seen`. The first moved into the
    // object, so the count stays 2; an extra hold taken inside would make it 3.
    EXPECT_EQ(defaults_seen->holds, 2) << "the object took over the handed hold";
    EXPECT_EQ(keyword_defaults_seen->holds, 2);
    EXPECT_EQ(annotations_seen->holds, 2);
    // Whoever makes a routine must therefore keep its unit alive for as long as the routine reads
    // it.
    EXPECT_EQ(unit->holds, unit_holds) << "no hold on the unit";
    EXPECT_EQ(r->qualified_name, qualified.get());
    EXPECT_EQ(r->default_count, 1);
    EXPECT_EQ(r->positional_count, 2);
    EXPECT_FALSE(r->simple_binding) << "defaults need more than simple binding";

    // Drops the only hold, so the object is released at once and gives back what it held. The
    // counts below fall to 1, which is the test's own hold.
    r.reset();
    EXPECT_EQ(name->holds, 1);
    EXPECT_EQ(qualified->holds, 1);
    EXPECT_EQ(doc->holds, 1);
    EXPECT_EQ(defaults_seen->holds, 1);
    EXPECT_EQ(keyword_defaults_seen->holds, 1);
    EXPECT_EQ(annotations_seen->holds, 1);

    // No defaults given: the object holds the nothing value of its own.
    std::intptr_t nothing_holds = rt::nothing().holds;
    rt::Ref<app::RoutineObject> plain = app::make_routine(first_value, *name, nullptr, *d, nullptr, nullptr,
                                                          nullptr, *unit, nullptr, nullptr, 0);
    EXPECT_EQ(plain->defaults, &rt::nothing());
    EXPECT_EQ(rt::nothing().holds, nothing_holds + 1);
    // No qualified name was given, so the plain name stands in for it, in the same text object.
    EXPECT_EQ(plain->qualified_name, name.get());
    // One hold is the test's own and two belong to the routine: 1 + 2 = 3.
    EXPECT_EQ(name->holds, 3) << "as name and as qualified name";
    EXPECT_TRUE(plain->simple_binding);
    plain.reset();
    EXPECT_EQ(rt::nothing().holds, nothing_holds);
    EXPECT_EQ(name->holds, 1);
  });
}

TEST(RoutinesBinding, OtherFormsOfCallFailWithATypeErrorNamingTheRoutine) {
  test::ChildResult r = test::expect_passes_in_child([] {
    test::prepare_program();
    rt::Unit& unit = test::load_program_unit("secret_logic");
    rt::Object& secret_function = test::unit_value(unit, "secret_function");
    rt::ThreadState& ts = rt::main_thread();
    rt::Object* five = &rt::small_integer(5);

    rt::Ref<rt::Object> none = test::call_with(secret_function, {});
    EXPECT_FALSE(none);
    EXPECT_TRUE(error_pending_with(ts, rt::errors().type,
                                   "secret_function() expects 1 value by position, was called with 0"));
    rt::clear_error(ts);

    rt::Ref<rt::Object> two = test::call_with(secret_function, {five, five});
    EXPECT_FALSE(two);
    EXPECT_TRUE(error_pending_with(ts, rt::errors().type,
                                   "secret_function() expects 1 value by position, was called with 2"));
    rt::clear_error(ts);

    rt::Ref<rt::Table> named = rt::make_table();
    rt::store(*named, rt::intern("x"), *five);
    // No value is given by position, so the count is wrong as well. The message expected below
    // shows that values by name are turned down before the count is looked at.
    rt::Ref<rt::Object> by_name = rt::call(ts, secret_function, rt::empty_sequence(), named.get());
    EXPECT_FALSE(by_name);
    EXPECT_TRUE(error_pending_with(ts, rt::errors().type,
                                   "secret_function() takes its values by position only, none by name"));
    rt::clear_error(ts);

    // The plain form still runs the body at once, with an empty table of values by name as well.
    rt::Ref<rt::Table> empty = rt::make_table();
    rt::Ref<rt::Sequence> one = rt::make_sequence({five});
    rt::Ref<rt::Object> seven = rt::call(ts, secret_function, *one, empty.get());
    ASSERT_TRUE(seven) << test::describe_pending_error(ts);
    std::int64_t n = 0;
    // The number is compared only if the conversion succeeded, so the starting 0 of `n` is never
    // taken for a result.
    EXPECT_TRUE(rt::to_int64(rt::as<rt::Integer>(*seven), n) && n == 7);

    rt::Unit& utils = test::load_program_unit("utils");
    rt::Ref<rt::Object> helped = test::call_with(test::unit_value(utils, "helper"), {five});
    EXPECT_FALSE(helped);
    EXPECT_TRUE(error_pending_with(ts, rt::errors().type,
                                   "helper() expects 0 values by position, was called with 1"));
    rt::clear_error(ts);
    // A frame would have been left here by a run of the body, so null shows that the call was
    // refused before it began.
    EXPECT_EQ(app::utils::state().cached_frame.frame, nullptr) << "the body never ran";
  });
  EXPECT_EQ(r.out, "") << "helper wrote nothing";
}

// A body that rebinds the name it was found under, `secret_function` in unit main's table, and then
// reads its own routine object: the call holds the object, so it lives until the body returns.
rt::Result<> rebinding_body(rt::ThreadState&, app::RoutineObject& self, rt::Object* const* values) {
  // This drops the table's hold on the routine that is running. Without a hold kept by the call,
  // `self` would be gone before the next line reads it.
  rt::store(*app::main_unit::state().unit->table, rt::intern("secret_function"), rt::small_integer(0));
  // One hold is the test's own on the text, two are the routine's. Had the routine been released,
  // only 1 would be left.
  EXPECT_EQ(self.name->holds, 3) << "the routine still holds its name, as name and as qualified name";
  return rt::share(*values[0]);
}

TEST(RoutinesCalls, ARoutineThatRebindsItsOwnNameWhileItRunsLivesUntilItReturns) {
  test::ChildResult r = test::expect_passes_in_child([] {
    run_program_units();
    rt::Unit& main = *app::main_unit::state().unit;
    rt::Ref<rt::Text> name = rt::make_text("rebinding");
    // In place of secret_function, held by unit main's table alone; main calls it with 5.
    rt::store_handing_over(
        *main.table, rt::intern("secret_function"),
        app::make_routine(rebinding_body, *name, nullptr, *app::secret_logic::state().once.routine_descriptor,
                          nullptr, nullptr, nullptr, main, nullptr, nullptr, 0));
    EXPECT_EQ(name->holds, 3);
    // main finds secret_function through the table at the time of the call, so it runs the
    // replacement, which hands back its 5 unchanged. The second output therefore reads "Result: 5"
    // and not 7.
    rt::Ref<rt::Object> result = test::call_with(test::unit_value(main, "main"), {});
    ASSERT_TRUE(result) << test::describe_pending_error(rt::main_thread());
    // Back to the test's own hold: the routine went when the call let go of it. A count of 3 would
    // mean it was never released.
    EXPECT_EQ(name->holds, 1) << "released once its call ended, and once only";
  });
  EXPECT_EQ(r.out, std::string(program_lines) + "Start app\nResult: 5\nHEHEHEH\n");
}

TEST(RoutinesBinding, ARoutineThatNeedsMoreThanSimpleBindingFailsRatherThanRunning) {
  test::expect_passes_in_child([] {
    test::prepare_program();
    rt::ThreadState& ts = rt::main_thread();
    rt::Ref<rt::Sequence> locals = rt::make_sequence({&rt::intern("a")});
    rt::Ref<app::RoutineDescriptor> d = app::make_descriptor(ts, rt::intern("/f"), 2, 3, rt::intern("r"),
                                                             rt::intern("r"), locals.get(), nullptr, 1, 0, 0);
    ASSERT_TRUE(d);
    rt::Ref<rt::Unit> unit = rt::make_unit(rt::intern("scratch"));
    rt::Ref<rt::Object> defaults = rt::make_sequence({&rt::small_integer(1)});
    rt::Ref<app::RoutineObject> r =
        app::make_routine(first_value, rt::intern("r"), &rt::intern("q.r"), *d, std::move(defaults), nullptr,
                          nullptr, *unit, nullptr, nullptr, 0);
    // With no value the default could have filled the gap; with one value the count fits exactly.
    // Both must fail alike, so the refusal depends on the routine and not on how it is called.
    for (std::size_t count : {0u, 1u}) {
      rt::Ref<rt::Sequence> values = rt::make_sequence({&rt::small_integer(4)});
      rt::Ref<rt::Object> result = rt::call(ts, *r, count == 0 ? rt::empty_sequence() : *values);
      EXPECT_FALSE(result);
      // The message uses the qualified name q.r; here it differs from the plain name r, so the
      // test can tell which one is used.
      EXPECT_TRUE(error_pending_with(ts, rt::errors().type,
                                     "q.r() needs defaults or collected values, which calls cannot bind"));
      rt::clear_error(ts);
    }
  });
}

TEST(RoutinesOnceOnly, ASecondRunOfASetUpPreparesNothingAndSharesTheFirstDescriptor) {
  test::ChildResult r = test::expect_passes_in_child([] {
    run_program_units();
    rt::ThreadState& ts = rt::main_thread();
    for (const UnitView& v : units()) {
      SCOPED_TRACE(v.runtime_name);
      // A copy, not a reference: `v.once` shows the live state, and comparing that with itself
      // would prove nothing.
      const app::UnitOnceState first = v.once;
      // Copies the pointers for the same reason, since the span follows the table.
      std::vector<rt::Object*> constants(v.constants.begin(), v.constants.end());
      rt::Object* first_routine = &test::unit_value(*v.unit, v.routine);

      const rt::UnitDirectoryEntry* entry = rt::find_directory_entry(v.runtime_name);
      ASSERT_NE(entry, nullptr);
      // A new unit made by hand, because loading by name would lead to the unit that is already
      // there and its set-up would not run again.
      rt::Ref<rt::Unit> again = rt::make_unit(rt::intern(v.runtime_name));
      // Calls the set-up straight from its directory entry, so only the unit's own once-only marks
      // keep it from preparing again.
      rt::Ref<rt::Object> returned = entry->setup(ts, *again, *entry);
      ASSERT_TRUE(returned) << test::describe_pending_error(ts);
      EXPECT_EQ(returned.get(), again.get());

      EXPECT_EQ(v.once.file_path, first.file_path);
      EXPECT_EQ(v.once.setup_descriptor, first.setup_descriptor);
      EXPECT_EQ(v.once.routine_descriptor, first.routine_descriptor);
      EXPECT_EQ(std::vector<rt::Object*>(v.constants.begin(), v.constants.end()), constants);
      rt::Object& routine = test::unit_value(*again, v.routine);
      EXPECT_NE(&routine, first_routine) << "a new routine object";
      ASSERT_TRUE(rt::is<app::RoutineObject>(routine));
      EXPECT_EQ(rt::as<app::RoutineObject>(routine).descriptor, first.routine_descriptor);
      // The descriptor is shared between the two routine objects, but each belongs to the unit
      // whose set-up made it.
      EXPECT_EQ(rt::as<app::RoutineObject>(routine).unit, again.get());
    }
  });
  // The second run of main's set-up calls main again.
  EXPECT_EQ(r.out, std::string(program_lines) + std::string(program_lines));
}

}  // namespace
