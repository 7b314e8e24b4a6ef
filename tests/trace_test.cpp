// The error trace and the ways a run fails: taking and putting back the error, trace entries, chaining to
// the handled error, the error exit of each routine and set-up as the error travels outward, the end of
// the process, and every row of the table of ways a run can fail.
//
// Tests that need only values and a thread state of their own run in this process. Everything that
// touches process-wide state (the prepared runtime, loaded units, cached frames, the built-in table)
// runs in a child: a GoogleTest failure inside it shows on its output and ends it with status 1, and
// tests of how the process ends look at the child's status, signal and streams.
#include "trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "constants.h"
#include "main.h"
#include "runtime/call.h"
#include "runtime/error.h"
#include "runtime/loading.h"
#include "runtime/memory.h"
#include "runtime/sequence.h"
#include "runtime/signals.h"
#include "runtime/table.h"
#include "runtime/text.h"
#include "runtime/thread.h"
#include "runtime/unit.h"
#include "secret_logic.h"
#include "support/child.h"
#include "support/constant_store.h"
#include "support/error_assert.h"
#include "support/program.h"
#include "utils.h"

namespace {

using app::Frame;
using app::TraceEntry;

// ---- support ------------------------------------------------------------------------------------------

// The directory the unit file paths start with: the test executable's own.
std::string program_directory() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

std::string text_of(rt::Object& value) {
  rt::TextBuilder out;
  out.append_value(value);
  return std::string(out.view());
}

// "kind: message", the kind alone when there is no value, or "no error".
std::string error_line(const rt::ErrorState& e) {
  if (e.kind == nullptr) return "no error";
  std::string line = rt::is<rt::ErrorKind>(*e.kind) ? rt::as<rt::ErrorKind>(*e.kind).name : "(not a kind)";
  if (e.value != nullptr) line += ": " + text_of(*e.value);
  return line;
}

std::vector<TraceEntry*> entries_of(const rt::ErrorState& e) {
  std::vector<TraceEntry*> entries;
  for (rt::Object* o = e.trace; o != nullptr; o = rt::as<TraceEntry>(*o).link) {
    entries.push_back(&rt::as<TraceEntry>(*o));
  }
  return entries;
}

// The trace newest first, as "name@step" words.
std::string trace_of(const rt::ErrorState& e) {
  std::string s;
  for (TraceEntry* entry : entries_of(e)) {
    if (!s.empty()) s += ' ';
    s += std::string(entry->frame->descriptor->name->view()) + "@" + std::to_string(entry->step);
  }
  return s;
}

// A routine frame's locals as "name=value" words, in slot order.
std::string locals_of(Frame& frame) {
  rt::Ref<rt::Table> table = app::frame_locals(frame);
  std::string s;
  const rt::Sequence& names = *frame.descriptor->local_names;
  for (std::int64_t i = 0; i < names.size; ++i) {
    rt::Text& name = rt::as<rt::Text>(*names.items[i]);
    if (rt::Object* value = rt::find(*table, name)) {
      if (!s.empty()) s += ' ';
      s += std::string(name.view()) + "=" + text_of(*value);
    }
  }
  return s;
}

struct ReportLine {
  const char* name;
  const char* file;
  int step;
};

// The report as the error printer writes it, newest entry first.
std::string report_text(const std::string& directory, std::initializer_list<ReportLine> lines,
                        std::string_view error) {
  std::string s = lines.size() > 0 ? "error trace, newest entry first:\n" : "";
  for (const ReportLine& l : lines) {
    s += std::string("  ") + l.name + " in " + directory + "/" + l.file + ", step " + std::to_string(l.step) +
         "\n";
  }
  return s + std::string(error) + "\n";
}

// Process-wide plans for the stand-ins below; each child sets its own.
struct PrintPlan {
  int fail_on = 0;          // this call raises the write error instead of writing
  int interrupt_after = 0;  // after this call has written, the terminal's interrupt arrives
  int post_after = 0;       // after this call has written, an asynchronous error is posted
  int vanish_after = 0;     // after this call, the built-in table holds no write routine
  int forget_after = 0;     // after this call, unit main's table forgets `forget_name`
  const char* forget_name = nullptr;
};
PrintPlan print_plan;
int print_calls = 0;
rt::Object* real_print = nullptr;

rt::Table& main_table() { return *app::main_unit::state().unit->table; }

rt::Result<> planned_print(rt::ThreadState& ts, rt::Sequence& positional, rt::Table* named) {
  int call = ++print_calls;
  if (call == print_plan.fail_on)
    return rt::raise(ts, rt::errors().write, "test: this line cannot be written");
  rt::Ref<rt::Object> written = rt::call(ts, *real_print, positional, named);
  if (call == print_plan.interrupt_after) std::raise(SIGINT);
  if (call == print_plan.post_after) rt::post_async_error(ts, rt::errors().asynchronous);
  if (call == print_plan.vanish_after) (void)rt::take_away(rt::builtin_table(), rt::intern("print"));
  if (call == print_plan.forget_after) (void)rt::take_away(main_table(), rt::intern(print_plan.forget_name));
  return written;
}

// Puts the planned write routine in the built-in table, in front of the real one.
void plan_print(PrintPlan plan) {
  app::prepare_process("app_tests");
  print_plan = plan;
  real_print = rt::find(rt::builtin_table(), rt::intern("print"));
  rt::store(rt::builtin_table(), rt::intern("print"), rt::make_builtin("print", planned_print));
}

// The description maker, made to fail for one unit's location fields, or outright.
const char* refuse_fields_of = nullptr;
bool maker_fails = false;
rt::Object* real_maker = nullptr;

rt::Result<> planned_maker(rt::ThreadState& ts, rt::Sequence& positional, rt::Table* named) {
  if (maker_fails) return rt::raise(ts, rt::errors().import, "test: no description for this unit");
  auto& unit = rt::as<rt::Unit>(*positional.items[0]);
  rt::Object* name = rt::find(*unit.table, *rt::unit_keys().name);
  if (refuse_fields_of != nullptr && name != nullptr && rt::as<rt::Text>(*name).view() == refuse_fields_of) {
    // A value that takes no fields at all: setting the origin field fails.
    return rt::share(rt::true_value());
  }
  return rt::call(ts, *real_maker, positional, named);
}

void plan_maker() {
  app::prepare_process("app_tests");
  rt::Table& bootstrap = *rt::as<rt::Unit>(*rt::find(rt::loaded_units(), rt::bootstrap_unit_name())).table;
  real_maker = rt::find(bootstrap, rt::description_maker_name());
  rt::store(bootstrap, rt::description_maker_name(), rt::make_builtin("make_description", planned_maker));
}

// Stand-in set-ups: the real one, then the unit's routine replaced by a built-in or taken away.
rt::BuiltinBody secret_function_stand_in = nullptr;
rt::Result<> secret_logic_altered(rt::ThreadState& ts, rt::Unit& unit, const rt::UnitDirectoryEntry& entry) {
  rt::Result<> result = app::secret_logic::setup(ts, unit, entry);
  rt::Text& name = rt::intern("secret_function");
  if (secret_function_stand_in != nullptr) {
    rt::store(*unit.table, name, rt::make_builtin("secret_function", secret_function_stand_in));
  } else {
    (void)rt::take_away(*unit.table, name);
  }
  return result;
}

rt::Result<> utils_without_helper(rt::ThreadState& ts, rt::Unit& unit, const rt::UnitDirectoryEntry& entry) {
  rt::Result<> result = app::utils::setup(ts, unit, entry);
  (void)rt::take_away(*unit.table, rt::intern("helper"));
  return result;
}

constexpr rt::UnitDirectoryEntry main_entry = {"<main>", app::main_unit::setup};
constexpr rt::UnitDirectoryEntry secret_logic_entry = {"secret_logic", app::secret_logic::setup};
constexpr rt::UnitDirectoryEntry utils_entry = {"utils", app::utils::setup};

constexpr rt::UnitDirectoryEntry whole_program[] = {main_entry, secret_logic_entry, utils_entry};
constexpr rt::UnitDirectoryEntry without_secret_logic[] = {main_entry, utils_entry};
constexpr rt::UnitDirectoryEntry without_utils[] = {main_entry, secret_logic_entry};
constexpr rt::UnitDirectoryEntry altered_secret_logic[] = {
    main_entry, {"secret_logic", secret_logic_altered}, utils_entry};
constexpr rt::UnitDirectoryEntry helper_taken_away[] = {
    main_entry, secret_logic_entry, {"utils", utils_without_helper}};

// The process start up to the end of unit main's set-up, without ending the process, so the test can
// look at the error state that the end would report.
rt::ThreadState& run_main_unit(rt::UnitDirectory directory) {
  rt::ThreadState& ts = rt::main_thread();
  app::prepare_process("app_tests");
  rt::set_unit_directory(directory);
  rt::Text& name = rt::intern(app::main_unit::runtime_name);
  (void)rt::take_away(rt::loaded_units(), name);
  rt::clear_error(ts);
  rt::Ref<rt::Object> unit = rt::load_unit_by_name(ts, name);
  EXPECT_EQ(unit.get() == nullptr, rt::error_pending(ts));
  return ts;
}

// ---- values of a test-only kind whose release is logged ------------------------------------------------

std::string release_log;

struct Logged : rt::Object {
  static const rt::Kind kind;
  char tag;
};
void release_logged(rt::Object& o) {
  release_log += static_cast<Logged&>(o).tag;
  rt::deallocate(&o);
}
const rt::Kind Logged::kind = {.name = "logged", .release = release_logged};

rt::Object* logged(char tag) {
  auto* o = static_cast<Logged*>(rt::allocate(sizeof(Logged)));
  rt::init_header(*o, Logged::kind);
  o->tag = tag;
  return o;
}

// ---- take and put back ---------------------------------------------------------------------------------

TEST(TraceErrorState, TakeMovesTheThreeSlotsAndLeavesTheStateEmpty) {
  rt::ThreadState ts;
  rt::Object* kind = logged('k');
  rt::Object* value = logged('v');
  rt::Object* trace = logged('t');
  ts.error = {kind, value, trace};
  rt::ErrorState held = rt::take_error(ts);
  EXPECT_FALSE(rt::error_pending(ts));
  EXPECT_EQ(ts.error.value, nullptr);
  EXPECT_EQ(ts.error.trace, nullptr);
  EXPECT_EQ(held.kind, kind);
  EXPECT_EQ(held.value, value);
  EXPECT_EQ(held.trace, trace);
  // The holds moved with the values: none was taken or given up.
  EXPECT_EQ(kind->holds + value->holds + trace->holds, 3);
  release_log.clear();
  rt::put_error_back(ts, held);
  rt::clear_error(ts);
  EXPECT_EQ(release_log, "kvt");
}

struct PutBackCase {
  const char* name;
  bool kind, value, trace;
  const char* released;
};
// Failure messages show a case by its name.
void PrintTo(const PutBackCase& c, std::ostream* os) { *os << c.name; }

class TraceErrorStatePutBack : public ::testing::TestWithParam<PutBackCase> {};

TEST_P(TraceErrorStatePutBack, GivesUpTheOldKindValueAndTraceInThatOrderEachOnlyIfPresent) {
  const PutBackCase& c = GetParam();
  rt::ThreadState ts;
  ts.error = {c.kind ? logged('k') : nullptr, c.value ? logged('v') : nullptr,
              c.trace ? logged('t') : nullptr};
  rt::ErrorState fresh = {logged('K'), logged('V'), logged('T')};
  release_log.clear();
  rt::put_error_back(ts, fresh);
  EXPECT_EQ(release_log, c.released);
  // The state took over the holds it was given.
  EXPECT_EQ(ts.error.kind, fresh.kind);
  EXPECT_EQ(ts.error.value, fresh.value);
  EXPECT_EQ(ts.error.trace, fresh.trace);
  EXPECT_EQ(fresh.kind->holds + fresh.value->holds + fresh.trace->holds, 3);
  release_log.clear();
  rt::clear_error(ts);
  EXPECT_EQ(release_log, "KVT");
}

INSTANTIATE_TEST_SUITE_P(Trace, TraceErrorStatePutBack,
                         ::testing::Values(PutBackCase{"AllThree", true, true, true, "kvt"},
                                           PutBackCase{"KindAndTrace", true, false, true, "kt"},
                                           PutBackCase{"KindAlone", true, false, false, "k"},
                                           PutBackCase{"Empty", false, false, false, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- chaining ------------------------------------------------------------------------------------------

// Error values whose contexts form the graph given by `next` (-1: no context); the test keeps one hold on
// each, and `tear_down` undoes every context link before it lets go, so loops are freed too.
struct Chain {
  std::vector<rt::ErrorValue*> values;

  explicit Chain(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      values.push_back(rt::make_error_value(rt::errors().runtime, "e" + std::to_string(i)).leak());
    }
  }
  void link(std::size_t from, std::size_t to) {
    rt::take_hold(*values[to]);
    rt::give_up_hold_if_any(std::exchange(values[from]->context, values[to]));
  }
  rt::ErrorValue& operator[](std::size_t i) { return *values[i]; }
  // The indices met by following the contexts from `start`, at most `limit` of them.
  std::vector<int> walk(std::size_t start, std::size_t limit = 64) {
    std::vector<int> met;
    for (rt::Object* o = values[start]; o != nullptr && met.size() < limit;) {
      auto& e = rt::as<rt::ErrorValue>(*o);
      met.push_back(index_of(&e));
      o = e.context;
    }
    return met;
  }
  int index_of(const rt::ErrorValue* e) const {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i] == e) return static_cast<int>(i);
    }
    return -1;
  }
  ~Chain() {
    for (rt::ErrorValue* e : values) rt::give_up_hold_if_any(std::exchange(e->context, nullptr));
    for (rt::ErrorValue* e : values) {
      EXPECT_EQ(e->holds, 1) << "a context link kept or lost a hold on " << e->message->view();
      rt::give_up_hold(*e);
    }
  }
};

TEST(TraceChaining, NothingHappensWithoutAHandledErrorOrWhenItIsNothingOrTheValueItself) {
  Chain c(2);  // 0: the new value, with context 1 from before
  c.link(0, 1);
  rt::Object* handled_cases[] = {nullptr, &rt::nothing(), c.values[0]};
  for (rt::Object* handled : handled_cases) {
    rt::ThreadState ts;
    ts.handled_error = handled;
    app::chain_handled_error(ts, c[0]);
    EXPECT_EQ(c[0].context, c.values[1]);
    EXPECT_EQ(c[1].holds, 2);
  }
}

TEST(TraceChaining, TheHandledErrorBecomesTheContextAndTheOldContextIsGivenUp) {
  Chain c(3);  // 0: new value with old context 2; 1: handled
  c.link(0, 2);
  rt::ThreadState ts;
  ts.handled_error = c.values[1];
  app::chain_handled_error(ts, c[0]);
  EXPECT_EQ(c[0].context, c.values[1]);
  EXPECT_EQ(c[1].holds, 2);  // the test's and the context's
  EXPECT_EQ(c[2].holds, 1);  // the old context gave its hold up
}

struct LoopCase {
  const char* name;
  std::vector<std::pair<int, int>> links;  // from, to
  std::vector<int> walk_from_value;        // indices met from the new value (0) afterwards
  std::vector<int> walk_from_handled;      // from the handled error (1) afterwards, at most 8
};
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class TraceChainingLoops : public ::testing::TestWithParam<LoopCase> {};

// Value 0 is the new error value, value 1 the handled error.
TEST_P(TraceChainingLoops, NeverLoopBackToTheNewValueAndStopOnOtherLoops) {
  const LoopCase& c = GetParam();
  Chain chain(6);
  for (auto [from, to] : c.links) chain.link(static_cast<std::size_t>(from), static_cast<std::size_t>(to));
  rt::ThreadState ts;
  ts.handled_error = chain.values[1];
  app::chain_handled_error(ts, chain[0]);
  EXPECT_EQ(chain.walk(0, 8), c.walk_from_value);
  EXPECT_EQ(chain.walk(1, 8), c.walk_from_handled);
}

INSTANTIATE_TEST_SUITE_P(
    Trace, TraceChainingLoops,
    ::testing::Values(
        // The chain 1 -> 2 -> 0 -> 3 leads to the new value: the link 2 -> 0 is cut; 0's old context 3 goes.
        LoopCase{"CutBeforeTheNewValue", {{1, 2}, {2, 0}, {0, 3}}, {0, 1, 2}, {1, 2}},
        // The new value at once behind the handled error.
        LoopCase{"CutRightBehindTheHandledError", {{1, 0}}, {0, 1}, {1}},
        // The new value on a loop 2 -> 0 -> 3 -> 2: the link into it is cut, the rest stays.
        LoopCase{"CutOnALoopThroughTheNewValue", {{1, 2}, {2, 0}, {0, 3}, {3, 2}}, {0, 1, 2}, {1, 2}},
        // Loops that do not pass through the new value stop the walk and are left as they are.
        LoopCase{"SelfLoop", {{1, 1}}, {0, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}},
        LoopCase{"LoopOfTwo", {{1, 2}, {2, 1}}, {0, 1, 2, 1, 2, 1, 2, 1}, {1, 2, 1, 2, 1, 2, 1, 2}},
        LoopCase{"TailThenLoopOfThree",
                 {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 3}},
                 {0, 1, 2, 3, 4, 5, 3, 4},
                 {1, 2, 3, 4, 5, 3, 4, 5}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TraceChaining, AHeldErrorMadeOnTheSpotIsChainedAndLeavesTheThreadStateAlone) {
  rt::ThreadState ts;
  rt::raise(ts, rt::errors().type, "pending before");
  rt::ErrorState before = ts.error;
  rt::Ref<rt::ErrorValue> handled = rt::make_error_value(rt::errors().runtime, "being handled");
  ts.handled_error = handled.get();

  rt::ErrorState held = app::make_held_error(ts, rt::errors().name, "name 'x' is not defined");
  EXPECT_EQ(held.kind, &rt::errors().name);
  EXPECT_EQ(held.trace, nullptr);
  ASSERT_NE(held.value, nullptr);
  EXPECT_EQ(text_of(*held.value), "name 'x' is not defined");
  EXPECT_EQ(rt::as<rt::ErrorValue>(*held.value).context, handled.get());
  EXPECT_EQ(ts.error.kind, before.kind);
  EXPECT_EQ(ts.error.value, before.value);

  ts.handled_error = nullptr;
  rt::put_error_back(ts, held);
  rt::clear_error(ts);
}

// ---- trace entries -------------------------------------------------------------------------------------

// Two routine frames to name in entries; made after loading the program's units in a child.
struct TwoFrames {
  rt::Ref<Frame> a, b;
  TwoFrames() {
    test::prepare_program();
    test::load_program_unit("secret_logic");
    test::load_program_unit("utils");
    auto& s = app::secret_logic::state();
    auto& u = app::utils::state();
    a = app::make_routine_frame(*s.once.routine_descriptor, *s.unit, 3);
    b = app::make_routine_frame(*u.once.routine_descriptor, *u.unit, 0);
  }
};

TEST(TraceEntries, AnEntryHoldsItsFrameUntilTheTraceIsGivenUp) {
  test::expect_passes_in_child([] {
    TwoFrames f;
    rt::Ref<TraceEntry> entry = app::make_trace_entry(*f.a, 4);
    EXPECT_EQ(entry->frame, f.a.get());
    EXPECT_EQ(entry->link, nullptr);
    EXPECT_EQ(entry->step, 4);
    EXPECT_EQ(f.a->holds, 2);
    entry.reset();
    EXPECT_EQ(f.a->holds, 1);
  });
}

TEST(TraceEntries, EachNewFrameGoesInFrontAndTheNewestFrameGetsNoSecondEntry) {
  test::expect_passes_in_child([] {
    TwoFrames f;
    std::uint64_t made = app::trace_entries_made();
    rt::ErrorState held = app::make_held_error(rt::main_thread(), rt::errors().runtime, "m");
    app::add_trace_entry(held, *f.a, 4);
    EXPECT_EQ(trace_of(held), "secret_function@4");
    app::add_trace_entry(held, *f.b, 3);
    EXPECT_EQ(trace_of(held), "helper@3 secret_function@4");
    // The newest names this frame already: nothing is added, and it keeps its step.
    app::add_trace_entry(held, *f.b, 9);
    EXPECT_EQ(trace_of(held), "helper@3 secret_function@4");
    // A frame named further back is not the newest: it gets an entry in front.
    app::add_trace_entry(held, *f.a, 6);
    EXPECT_EQ(trace_of(held), "secret_function@6 helper@3 secret_function@4");
    EXPECT_EQ(app::trace_entries_made() - made, 3u);
    // Each link took over the hold that the held error had on the older entry.
    for (TraceEntry* entry : entries_of(held)) EXPECT_EQ(entry->holds, 1);
    EXPECT_EQ(f.a->holds, 3);
    EXPECT_EQ(f.b->holds, 2);
    rt::put_error_back(rt::main_thread(), held);
    rt::clear_error(rt::main_thread());
    EXPECT_EQ(f.a->holds, 1);
    EXPECT_EQ(f.b->holds, 1);
  });
}

TEST(TraceEntries, AVeryLongTraceIsGivenUpWithoutRunningOutOfStack) {
  test::expect_passes_in_child([] {
    TwoFrames f;
    rt::ErrorState held = app::make_held_error(rt::main_thread(), rt::errors().runtime, "deep");
    for (int i = 0; i < 1'000'000; ++i) app::add_trace_entry(held, i % 2 == 0 ? *f.a : *f.b, 1);
    EXPECT_EQ(f.a->holds, 500'001);
    rt::put_error_back(rt::main_thread(), held);
    rt::clear_error(rt::main_thread());
    EXPECT_EQ(f.a->holds, 1);
    EXPECT_EQ(f.b->holds, 1);
  });
}

// ---- error exits, seen from the end of unit main's set-up -----------------------------------------------

TEST(TraceErrorExits, AGoodRunMakesNoTraceEntryAndWritesNoReport) {
  test::ChildResult r = test::run_in_child([] {
    std::uint64_t made = app::trace_entries_made();
    std::uint64_t reports = app::error_reports_written();
    rt::ThreadState& ts = run_main_unit(whole_program);
    EXPECT_TRUE(no_error_pending(ts));
    EXPECT_EQ(app::trace_entries_made(), made);
    EXPECT_EQ(app::error_reports_written(), reports);
    if (::testing::Test::HasFailure()) _exit(1);
  });
  EXPECT_EQ(r.exit_status, 0) << r;
  EXPECT_EQ(r.out, "Start app\nResult: 7\nHEHEHEH\n");
  EXPECT_EQ(r.err, "");
}

// The interrupt arrives while "Start app" is written; the first between-pass check of secret_function,
// after its first add, handles it.
TEST(TraceErrorExits, AnInterruptAfterTheFirstAddLeavesEveryFrameAsTheWalkSays) {
  test::ChildResult r = test::run_in_child([] {
    plan_print({.interrupt_after = 1});
    rt::ThreadState& ts = run_main_unit(whole_program);
    EXPECT_EQ(error_line(ts.error), "interrupt: interrupted");
    EXPECT_EQ(trace_of(ts.error), "<module>@11 main@6 secret_function@4");
    std::vector<TraceEntry*> entries = entries_of(ts.error);
    ASSERT_EQ(entries.size(), 3u);
    Frame& setup = *entries[0]->frame;
    Frame& main = *entries[1]->frame;
    Frame& secret = *entries[2]->frame;
    // The step numbers the frames show: secret_function records none.
    EXPECT_EQ(setup.step, 11);
    EXPECT_EQ(main.step, 6);
    EXPECT_EQ(secret.step, 2);
    EXPECT_EQ(locals_of(secret), "x=5 sum=1 i=1");
    EXPECT_EQ(locals_of(main), "");  // `result` was never set
    // Every frame was left, dropped from its slot, and lives on by its entry's hold alone.
    for (Frame* frame : {&setup, &main, &secret}) {
      EXPECT_EQ(frame->holds, 1);
      EXPECT_EQ(frame->state, app::frame_not_executing);
      EXPECT_EQ(frame->back_link, nullptr);
      EXPECT_EQ(frame->previous, nullptr);
    }
    EXPECT_EQ(app::main_unit::state().cached_frame.frame, nullptr);
    EXPECT_EQ(app::secret_logic::state().cached_frame.frame, nullptr);
    EXPECT_EQ(ts.current_frame, nullptr);
    if (::testing::Test::HasFailure()) _exit(1);
  });
  EXPECT_EQ(r.exit_status, 0) << r;
  EXPECT_EQ(r.out, "Start app\n");
}

TEST(TraceErrorExits, APostedAsynchronousErrorIsTakenAtTheFirstCheckAndLeavesAtStep4) {
  test::ChildResult r = test::run_in_child([] {
    plan_print({.post_after = 1});
    rt::ThreadState& ts = run_main_unit(whole_program);
    EXPECT_EQ(error_line(ts.error), "asynchronous error");  // the kind alone: no value
    EXPECT_EQ(trace_of(ts.error), "<module>@11 main@6 secret_function@4");
    std::vector<TraceEntry*> entries = entries_of(ts.error);
    if (entries.size() == 3) {
      EXPECT_EQ(locals_of(*entries[2]->frame), "x=5 sum=1 i=1");
    }
    EXPECT_EQ(ts.posted_async_error, nullptr);
    if (::testing::Test::HasFailure()) _exit(1);
  });
  EXPECT_EQ(r.exit_status, 0) << r;
  EXPECT_EQ(r.out, "Start app\n");
}

struct FailedWriteCase {
  const char* name;
  int line;
  const char* out;
  const char* trace;
  const char* main_locals;
};
void PrintTo(const FailedWriteCase& c, std::ostream* os) { *os << c.name; }

class TraceErrorExitsFailedWrite : public ::testing::TestWithParam<FailedWriteCase> {};

TEST_P(TraceErrorExitsFailedWrite, KeepsTheLinesBeforeAndNamesTheStepThatWrote) {
  const FailedWriteCase& c = GetParam();
  test::ChildResult r = test::run_in_child([&] {
    plan_print({.fail_on = c.line});
    rt::ThreadState& ts = run_main_unit(whole_program);
    EXPECT_EQ(error_line(ts.error), "write error: test: this line cannot be written");
    EXPECT_EQ(trace_of(ts.error), c.trace);
    std::vector<TraceEntry*> entries = entries_of(ts.error);
    if (entries.size() >= 2) {
      EXPECT_EQ(locals_of(*entries[1]->frame), c.main_locals);
    }
    // helper has no locals: its frame got the empty locals format and shows an empty table.
    if (entries.size() == 3) {
      Frame& helper = *entries[2]->frame;
      ASSERT_NE(helper.locals_format, nullptr);
      EXPECT_EQ(helper.locals_format->view(), "");
      EXPECT_EQ(app::utils::state().cached_frame.frame, nullptr);
    }
    if (::testing::Test::HasFailure()) _exit(1);
  });
  EXPECT_EQ(r.exit_status, 0) << r;
  EXPECT_EQ(r.out, c.out);
}

INSTANTIATE_TEST_SUITE_P(Trace, TraceErrorExitsFailedWrite,
                         ::testing::Values(FailedWriteCase{"StartLine", 1, "", "<module>@11 main@5", ""},
                                           FailedWriteCase{"ResultLine", 2, "Start app\n",
                                                           "<module>@11 main@7", "result=7"},
                                           FailedWriteCase{"HelperLine", 3, "Start app\nResult: 7\n",
                                                           "<module>@11 main@8 helper@3", "result=7"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct NameErrorCase {
  const char* name;
  int forget_after;
  const char* forget_name;
  const char* out;
  const char* trace;
  int main_frame_step;  // the name is missing before the step is recorded
};
void PrintTo(const NameErrorCase& c, std::ostream* os) { *os << c.name; }

class TraceErrorExitsNameError : public ::testing::TestWithParam<NameErrorCase> {};

TEST_P(TraceErrorExitsNameError, StartsTheTraceAtMainWithAValueWithoutContext) {
  const NameErrorCase& c = GetParam();
  test::ChildResult r = test::run_in_child([&] {
    plan_print({.forget_after = c.forget_after, .forget_name = c.forget_name});
    rt::ThreadState& ts = run_main_unit(whole_program);
    EXPECT_EQ(error_line(ts.error), "name error: name '" + std::string(c.forget_name) + "' is not defined");
    EXPECT_EQ(trace_of(ts.error), c.trace);
    ASSERT_NE(ts.error.value, nullptr);
    EXPECT_EQ(rt::as<rt::ErrorValue>(*ts.error.value).context, nullptr);
    std::vector<TraceEntry*> entries = entries_of(ts.error);
    if (entries.size() == 2) {
      EXPECT_EQ(entries[1]->frame->step, c.main_frame_step);
    }
    if (::testing::Test::HasFailure()) _exit(1);
  });
  EXPECT_EQ(r.exit_status, 0) << r;
  EXPECT_EQ(r.out, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Trace, TraceErrorExitsNameError,
    ::testing::Values(NameErrorCase{"Step6", 1, "secret_function", "Start app\n", "<module>@11 main@6", 5},
                      NameErrorCase{"Step8", 2, "helper", "Start app\nResult: 7\n", "<module>@11 main@8", 7}),
    [](const auto& info) { return std::string(info.param.name); });

// Code outside the program (here a built-in standing in for secret_function) that already put an entry
// for the caller's frame in front: the caller's exit adds none, and the entry keeps its step.
rt::Result<> fails_naming_the_callers_frame(rt::ThreadState& ts, rt::Sequence&, rt::Table*) {
  rt::raise(ts, rt::errors().runtime, "outside code failed");
  rt::ErrorState held = rt::take_error(ts);
  app::add_trace_entry(held, *app::current_frame(ts), 42);
  rt::put_error_back(ts, held);
  return nullptr;
}

rt::Result<> gives_no_result_and_no_error(rt::ThreadState&, rt::Sequence&, rt::Table*) { return nullptr; }

TEST(TraceErrorExits, AnEntryAlreadyNamingTheFrameGetsNoSecondAndKeepsItsStep) {
  test::ChildResult r = test::run_in_child([] {
    secret_function_stand_in = fails_naming_the_callers_frame;
    std::uint64_t made = app::trace_entries_made();
    rt::ThreadState& ts = run_main_unit(altered_secret_logic);
    EXPECT_EQ(error_line(ts.error), "runtime error: outside code failed");
    EXPECT_EQ(trace_of(ts.error), "<module>@11 main@42");
    EXPECT_EQ(app::trace_entries_made() - made, 2u);
    std::vector<TraceEntry*> entries = entries_of(ts.error);
    // main still attached its locals and left its frame.
    if (entries.size() == 2) {
      EXPECT_NE(entries[1]->frame->locals_format, nullptr);
      EXPECT_EQ(entries[1]->frame->holds, 1);
    }
    if (::testing::Test::HasFailure()) _exit(1);
  });
  EXPECT_EQ(r.exit_status, 0) << r;
  EXPECT_EQ(r.out, "Start app\n");
}

// A callee that breaks its contract: the exit carries the fault outward as an error with a kind, and the
// trace of where it was met survives.
TEST(TraceErrorExits, ACallWithNoResultAndNoErrorBecomesAnInternalFaultWithItsTrace) {
  test::ChildResult r = test::run_in_child([] {
    secret_function_stand_in = gives_no_result_and_no_error;
    rt::ThreadState& ts = run_main_unit(altered_secret_logic);
    EXPECT_EQ(error_line(ts.error), "runtime error: a call returned no result and no error");
    EXPECT_EQ(trace_of(ts.error), "<module>@11 main@6");
    if (::testing::Test::HasFailure()) _exit(1);
  });
  EXPECT_EQ(r.exit_status, 0) << r;
  EXPECT_EQ(r.out, "Start app\n");
}

// ---- failures of the set-ups and of loading --------------------------------------------------------------

struct SetupFailureCase {
  const char* name;
  rt::UnitDirectory directory;
  const char* refuse_fields_of;  // the unit whose description takes no fields
  const char* trace;
  const char* error;  // "%D" stands for the program directory
  bool utils_loaded;
};
void PrintTo(const SetupFailureCase& c, std::ostream* os) { *os << c.name; }

class TraceSetupFailures : public ::testing::TestWithParam<SetupFailureCase> {};

TEST_P(TraceSetupFailures, ShowAsAFailedStepOfUnitMainsSetUpWithNothingWritten) {
  const SetupFailureCase& c = GetParam();
  std::string error = c.error;
  if (std::size_t at = error.find("%D"); at != std::string::npos) error.replace(at, 2, program_directory());
  test::ChildResult r = test::run_in_child([&] {
    secret_function_stand_in = nullptr;
    plan_maker();
    refuse_fields_of = c.refuse_fields_of;
    rt::ThreadState& ts = run_main_unit(c.directory);
    EXPECT_EQ(error_line(ts.error), error);
    EXPECT_EQ(trace_of(ts.error), c.trace);
    EXPECT_EQ(rt::find(rt::loaded_units(), rt::intern("utils")) != nullptr, c.utils_loaded);
    // A unit whose set-up failed is not left behind as loaded.
    if (c.refuse_fields_of != nullptr) {
      EXPECT_EQ(rt::find(rt::loaded_units(), rt::intern(c.refuse_fields_of)), nullptr);
    }
    if (::testing::Test::HasFailure()) _exit(1);
  });
  EXPECT_EQ(r.exit_status, 0) << r;
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Trace, TraceSetupFailures,
    ::testing::Values(
        SetupFailureCase{"SecretLogicCannotBeLoaded", without_secret_logic, nullptr, "<module>@1",
                         "import error: no unit named 'secret_logic'", false},
        SetupFailureCase{"SecretLogicWithoutSecretFunction", altered_secret_logic, nullptr, "<module>@1",
                         "import error: cannot import name 'secret_function' from 'secret_logic' "
                         "(%D/secret_logic)",
                         false},
        SetupFailureCase{"UtilsCannotBeLoaded", without_utils, nullptr, "<module>@2",
                         "import error: no unit named 'utils'", false},
        SetupFailureCase{"UtilsWithoutHelper", helper_taken_away, nullptr, "<module>@2",
                         "import error: cannot import name 'helper' from 'utils' (%D/utils)", true},
        SetupFailureCase{"SetUpOfSecretLogicFails", whole_program, "secret_logic",
                         "<module>@1 <module secret_logic>@1",
                         "type error: 'bool' object has no attributes (assign to origin)", false},
        SetupFailureCase{"SetUpOfUtilsFails", whole_program, "utils", "<module>@2 <module utils>@1",
                         "type error: 'bool' object has no attributes (assign to origin)", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the end of the process ------------------------------------------------------------------------------

TEST(TraceProcessEnd, AnErrorThatLeavesTheSetUpIsReportedOnceAndEndsWithStatusOne) {
  test::ChildResult r = test::run_in_child([] {
    plan_print({.fail_on = 3});
    app::process_start(whole_program, "app_tests");
  });
  EXPECT_EQ(r.exit_status, 1) << r;
  EXPECT_EQ(r.out, "Start app\nResult: 7\n");
  EXPECT_EQ(r.err, report_text(program_directory(),
                               {{"<module>", "main", 11}, {"main", "main", 8}, {"helper", "utils", 3}},
                               "write error: test: this line cannot be written"));
}

TEST(TraceProcessEnd, AnErrorStandingBeforeTheSetUpRunsIsGivenUpAndNotReported) {
  test::ChildResult r = test::run_in_child([] {
    app::prepare_process("app_tests");
    rt::raise(rt::main_thread(), rt::errors().runtime, "left over from before the run");
    app::process_start(whole_program, "app_tests");
  });
  EXPECT_EQ(r.exit_status, 0) << r;
  EXPECT_EQ(r.out, "Start app\nResult: 7\nHEHEHEH\n");
  EXPECT_EQ(r.err, "");
}

TEST(TraceProcessEnd, WithStandardErrorMissingTheRunStillEndsWithStatusOne) {
  test::ChildResult r = test::run_in_child(
      [] {
        plan_print({.fail_on = 1});
        app::process_start(whole_program, "app_tests");
      },
      {.close_stderr = true});
  EXPECT_EQ(r.exit_status, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(TraceProcessEnd, EndingOnTheSpotReportsOnlyAPendingError) {
  test::ChildResult with_error = test::run_in_child([] {
    app::prepare_process("app_tests");
    rt::raise(rt::main_thread(), rt::errors().runtime, "pending at the end");
    app::end_on_the_spot(rt::main_thread());
  });
  EXPECT_EQ(with_error.exit_status, 1) << with_error;
  EXPECT_EQ(with_error.err, "runtime error: pending at the end\n");

  test::ChildResult without = test::run_in_child([] {
    app::prepare_process("app_tests");
    app::end_on_the_spot(rt::main_thread());
  });
  EXPECT_EQ(without.exit_status, 1) << without;
  EXPECT_EQ(without.err, "");
}

// ---- the table of ways a run can fail
// ----------------------------------------------------------------------

struct MissingWriteCase {
  const char* name;
  int vanish_after;  // 0: missing from the start
  const char* out;
};
void PrintTo(const MissingWriteCase& c, std::ostream* os) { *os << c.name; }

class TraceFailureTableWriteRoutineMissing : public ::testing::TestWithParam<MissingWriteCase> {};

TEST_P(TraceFailureTableWriteRoutineMissing, EndsOnTheSpotWithStatusOneAndNoReport) {
  const MissingWriteCase& c = GetParam();
  test::ChildResult r = test::run_in_child([&] {
    plan_print({.vanish_after = c.vanish_after});
    if (c.vanish_after == 0) (void)rt::take_away(rt::builtin_table(), rt::intern("print"));
    app::process_start(whole_program, "app_tests");
  });
  EXPECT_EQ(r.exit_status, 1) << r;
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Trace, TraceFailureTableWriteRoutineMissing,
                         ::testing::Values(MissingWriteCase{"AtMainStep5", 0, ""},
                                           MissingWriteCase{"AtMainStep7", 1, "Start app\n"},
                                           MissingWriteCase{"AtHelperStep3", 2, "Start app\nResult: 7\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TraceFailureTable, LoadRoutineMissingAtTheFirstLoadEndsOnTheSpotWithStatusOne) {
  test::ChildResult r = test::run_in_child([] {
    app::prepare_process("app_tests");
    (void)rt::take_away(rt::builtin_table(), rt::load_routine_name());
    app::process_start(whole_program, "app_tests");
  });
  EXPECT_EQ(r.exit_status, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(TraceFailureTable, UnitDescriptionThatCannotBeMadeIsReportedThenAborts) {
  test::ChildResult r = test::run_in_child([] {
    plan_maker();
    maker_fails = true;
    app::process_start(whole_program, "app_tests");
  });
  EXPECT_TRUE(r.killed_by(SIGABRT)) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "import error: test: no description for this unit\n");
}

TEST(TraceFailureTable, ConstantStoreThatFailsItsTestAbortsBeforeAnyUnitRuns) {
  test::ChildResult r = test::run_in_child([] {
    static test::BuiltConstantStore corrupted(app::program_constant_units());
    corrupted.codes[corrupted.codes.size() / 2] ^= 1;
    app::use_constant_store(corrupted.store);
    app::process_start(whole_program, "app_tests");
  });
  EXPECT_TRUE(r.killed_by(SIGABRT)) << r;
  EXPECT_EQ(r.out, "Error, corrupted constants object\n");
  EXPECT_EQ(r.err, "");
}

TEST(TraceFailureTable, RoutineDescriptorThatCannotBeMadeIsReportedThenAborts) {
  test::ChildResult r = test::run_in_child([] {
    test::prepare_program();
    // A unit whose routine's local names are no sequence of names.
    static rt::Object* constants[] = {&rt::intern("broken"), &rt::intern("<module broken>"),
                                      &rt::intern("broken_routine"), &rt::true_value()};
    app::UnitPreparation broken = {.constants = nullptr,  // prepared already
                                   .table = constants,
                                   .file_name = 0,
                                   .setup_name = 1,
                                   .routine_name = 2,
                                   .local_names = 3,
                                   .routine_first_step = 2,
                                   .parameter_count = 0};
    app::UnitOnceState once;
    once.constants_mark = true;
    app::prepare_unit_once(rt::main_thread(), once, broken);
  });
  EXPECT_TRUE(r.killed_by(SIGABRT)) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("type error: ", 0), 0u) << r;
  EXPECT_EQ(r.err.find("error trace"), std::string::npos) << r;
}

}  // namespace
