// Unit `main` and the process start: the order of the work (secret_logic loaded before utils, main
// run once, the three lines), the step at which each failure leaves the set-up and `main`, what is
// written before it, and how the process start ends. Every case changes process-wide state (the unit
// directory, the loaded units, the built-in table), so it runs in a child.
#include "main.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <string>

#include "frame.h"
#include "runtime/call.h"
#include "runtime/process.h"
#include "runtime/table.h"
#include "runtime/thread.h"
#include "runtime/unit.h"
#include "secret_logic.h"
#include "support/child.h"
#include "support/program.h"
#include "trace.h"
#include "utils.h"

namespace {

// The first two lines are written by `main` and the third by `helper`, so output cut short shows
// how far a run came.
constexpr const char* three_lines = "Start app\nResult: 7\nHEHEHEH\n";

rt::ThreadState& thread() { return rt::main_thread(); }

// Notes on standard error which set-ups ran, in their order.
void note(std::string_view what) {
  // Put together first, so that text and line end go out in a single call. The result is ignored;
  // a note that got lost shows up in the comparison of standard error.
  std::string line = std::string(what) + "\n";
  (void)rt::write_best_effort(2, line);
}

rt::Table& main_unit_table() {
  // Relies on the unit being entered in the table of loaded units. That is already so while its
  // set-up runs, which is when `utils_unbinding_secret_function` calls this.
  rt::Object* unit = rt::find(rt::loaded_units(), rt::intern(app::main_unit::runtime_name));
  return *rt::as<rt::Unit>(*unit).table;
}

// --- set-ups standing in for the two units' own -----------------------------------------------------

rt::Result<> logged_secret_logic(rt::ThreadState& ts, rt::Unit& unit, const rt::UnitDirectoryEntry& entry) {
  // Noted before the real set-up starts, so the order of loading is on record even when the set-up
  // fails.
  note("load secret_logic");
  return app::secret_logic::setup(ts, unit, entry);
}

rt::Result<> logged_utils(rt::ThreadState& ts, rt::Unit& unit, const rt::UnitDirectoryEntry& entry) {
  note("load utils");
  return app::utils::setup(ts, unit, entry);
}

rt::Result<> refusing(rt::ThreadState& ts, rt::Unit&, const rt::UnitDirectoryEntry& entry) {
  // The name comes from the directory entry, so the same function can stand in for either unit.
  note(std::string("load ") + entry.name);
  return rt::raise(ts, rt::errors().runtime, "set-up refused");
}

// No result and no error: a fault that must still end as a failure.
rt::Result<> silent(rt::ThreadState&, rt::Unit&, const rt::UnitDirectoryEntry& entry) {
  note(std::string("load ") + entry.name);
  // A null result with no error raised. The load of unit main still has to end in a runtime error
  // at the step that asked for this unit.
  return nullptr;
}

rt::Result<> secret_logic_without_routine(rt::ThreadState& ts, rt::Unit& unit,
                                          const rt::UnitDirectoryEntry& entry) {
  rt::Result<> r = logged_secret_logic(ts, unit, entry);
  // Done after the real set-up has succeeded: the unit loads, but the name main wants from it is
  // gone, which gives an import error rather than a failed load.
  if (r) (void)rt::take_away(*unit.table, rt::intern("secret_function"));
  return r;
}

rt::Result<> utils_without_helper(rt::ThreadState& ts, rt::Unit& unit, const rt::UnitDirectoryEntry& entry) {
  rt::Result<> r = logged_utils(ts, unit, entry);
  if (r) (void)rt::take_away(*unit.table, rt::intern("helper"));
  return r;
}

// Loads utils, then takes `secret_function` out of unit main's table again, so that `main` finds it
// nowhere at step 6.
rt::Result<> utils_unbinding_secret_function(rt::ThreadState& ts, rt::Unit& unit,
                                             const rt::UnitDirectoryEntry& entry) {
  // By this time main's set-up has bound `secret_function` at its step 1 and is at step 2.
  // Removing the name now lets the set-up finish and moves the failure into `main`.
  rt::Result<> r = logged_utils(ts, unit, entry);
  (void)rt::take_away(main_unit_table(), rt::intern("secret_function"));
  return r;
}

// --- a write routine that fails on a chosen call ----------------------------------------------------

rt::Object* real_print = nullptr;
int print_calls = 0;
int fail_print_call = 0;  // 0: never

rt::Result<> print_failing_on_call(rt::ThreadState& ts, rt::Sequence& positional, rt::Table* named) {
  // Counted before the comparison, so the first call is number 1 and 0 matches none. Other calls
  // go on to the real routine with their arguments unchanged.
  if (++print_calls == fail_print_call) return rt::raise(ts, rt::errors().write, "write refused");
  return rt::call(ts, *real_print, positional, named);
}

void fail_print_on(int call) {
  rt::Text& name = rt::intern("print");
  // Has to be read before the entry is replaced. Looked up afterwards, it would be the failing
  // routine, which would then call itself.
  real_print = rt::find(rt::builtin_table(), name);
  fail_print_call = call;
  rt::store(rt::builtin_table(), name, rt::make_builtin("print", print_failing_on_call));
}

// --- what a run left --------------------------------------------------------------------------------

struct Scenario {
  // The defaults describe a complete run, so a scenario names just what differs. Designated
  // initialisers must follow the order of declaration, which matters when a member is added.
  const char* name;
  rt::UnitSetup secret_logic = logged_secret_logic;
  rt::UnitSetup utils = logged_utils;
  // Runs after `prepare_program`, because `fail_print_on` needs the built-in table to contain the
  // write routine it wraps.
  void (*arrange)() = nullptr;  // after the process is prepared
  // What the run leaves: standard output, the set-ups that ran, the error (kind name, message
  // or null to skip it) and its trace.
  const char* out = three_lines;
  const char* loads = "load secret_logic\nload utils\n";
  // Null means the run must end without an error; `message` and `trace` are then not looked at.
  const char* kind = nullptr;
  const char* message = nullptr;
  const char* trace = "";
};

// Loads unit main as the process start does, then describes the error it left on standard error.
test::ChildResult run_scenario(const Scenario& s) {
  return test::run_in_child([&] {
    std::array<rt::UnitDirectoryEntry, 3> directory = {{
        {"<main>", app::main_unit::setup},
        {"secret_logic", s.secret_logic},
        {"utils", s.utils},
    }};
    test::prepare_program();
    // Set after the preparation and before the load. The array lives in this body, which ends with
    // `_exit`, so it lasts as long as the directory is needed.
    rt::set_unit_directory(directory);
    if (s.arrange != nullptr) s.arrange();
    rt::Ref<rt::Object> unit = rt::load_unit_by_name(thread(), rt::intern(app::main_unit::runtime_name));
    // Asked before the result is examined, so the last branch is left for a load that gives
    // neither a unit nor an error. Its line would then fail the comparison of standard error.
    if (rt::error_pending(thread())) {
      rt::ErrorKind& kind = rt::as<rt::ErrorKind>(*thread().error.kind);
      note(std::string("error ") + kind.name + ": " + std::string(rt::pending_message(thread())));
      note("trace " + test::trace_words(thread()));
    } else if (!unit) {
      note("no unit and no error");
    }
    // Ends the child at once, without exit handlers or a flush of stdio buffers copied from the
    // parent. The status is 0 for a failed load too, as the outcome is read from standard error.
    _exit(0);
  });
}

TEST(MainUnit, RunsAndFailsStepByStep) {
  // Traces run from the outermost caller inwards, as in `<module>@11 main@8 helper@3`. Set-up
  // steps 1 and 2 load the two units and 11 calls `main`. The interrupt case raises its signal
  // before the load, yet "Start app" is still written: the error comes out in `secret_function`,
  // at step 4.
  const Scenario scenarios[] = {
      {.name = "complete run"},
      {.name = "secret_logic cannot be loaded",
       .secret_logic = refusing,
       .out = "",
       .loads = "load secret_logic\n",
       .kind = "runtime error",
       .message = "set-up refused",
       .trace = "<module>@1"},
      {.name = "secret_logic set-up returns no result and no error",
       .secret_logic = silent,
       .out = "",
       .loads = "load secret_logic\n",
       .kind = "runtime error",
       .trace = "<module>@1"},
      {.name = "secret_logic holds no secret_function",
       .secret_logic = secret_logic_without_routine,
       .out = "",
       .loads = "load secret_logic\n",
       .kind = "import error",
       .trace = "<module>@1"},
      {.name = "utils cannot be loaded",
       .utils = refusing,
       .out = "",
       .kind = "runtime error",
       .message = "set-up refused",
       .trace = "<module>@2"},
      {.name = "utils holds no helper",
       .utils = utils_without_helper,
       .out = "",
       .kind = "import error",
       .trace = "<module>@2"},
      {.name = "secret_function is found nowhere",
       .utils = utils_unbinding_secret_function,
       .out = "Start app\n",
       .kind = "name error",
       .message = "name 'secret_function' is not defined",
       .trace = "<module>@11 main@6"},
      {.name = "an error leaves secret_function",
       .arrange = [] { ::raise(SIGINT); },
       .out = "Start app\n",
       .kind = "interrupt",
       .trace = "<module>@11 main@6 secret_function@4"},
      {.name = "the write of the first line fails",
       .arrange = [] { fail_print_on(1); },
       .out = "",
       .kind = "write error",
       .message = "write refused",
       .trace = "<module>@11 main@5"},
      {.name = "the write of the result line fails",
       .arrange = [] { fail_print_on(2); },
       .out = "Start app\n",
       .kind = "write error",
       .trace = "<module>@11 main@7"},
      {.name = "the write of HEHEHEH fails",
       .arrange = [] { fail_print_on(3); },
       .out = "Start app\nResult: 7\n",
       .kind = "write error",
       .trace = "<module>@11 main@8 helper@3"},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    test::ChildResult r = run_scenario(s);
    ASSERT_EQ(r.exit_status, 0) << r;
    EXPECT_EQ(r.out, s.out);
    std::string expected_err = s.loads;
    if (s.kind != nullptr) {
      std::string error_line = std::string("error ") + s.kind + ": ";
      // Whatever stands before this line must be exactly the notes of the set-ups, so an extra or
      // missing load fails the next check.
      std::size_t at = r.err.find(error_line);
      ASSERT_NE(at, std::string::npos) << r;
      EXPECT_EQ(r.err.substr(0, at), s.loads) << "the set-ups that ran, in order";
      if (s.message != nullptr) {
        EXPECT_NE(r.err.find(error_line + s.message + "\n"), std::string::npos) << r;
      }
      // The line ends on both sides belong to the search, so a longer trace that merely contains
      // the expected words does not pass.
      EXPECT_NE(r.err.find("\ntrace " + std::string(s.trace) + "\n"), std::string::npos) << r;
    } else {
      EXPECT_EQ(r.err, s.loads);
    }
  }
}

// --- the process start and its end ------------------------------------------------------------------

TEST(MainUnit, ProcessStartRunsTheProgramAndExitsZero) {
  // `process_start` ends the process itself, so the exit status is the one it chose.
  test::ChildResult r = test::run_in_child([] { app::process_start(app::program_units(), "app_tests"); });
  EXPECT_EQ(r.exit_status, 0) << r;
  EXPECT_EQ(r.out, three_lines);
  EXPECT_EQ(r.err, "");
}

TEST(MainUnit, ProcessStartRemovesAUnitEnteredUnderMainsName) {
  test::ChildResult r = test::run_in_child([] {
    app::prepare_process("app_tests");
    rt::Text& name = rt::intern(app::main_unit::runtime_name);
    rt::Ref<rt::Unit> stale = rt::make_unit(name);
    // An empty unit under main's name. If loading handed it back as already loaded, no set-up
    // would run and the three lines would be missing.
    rt::store(rt::loaded_units(), name, *stale);
    app::process_start(app::program_units(), "app_tests");
  });
  EXPECT_EQ(r.exit_status, 0) << r;
  EXPECT_EQ(r.out, three_lines) << "the set-up ran, not the stale unit handed back";
}

TEST(MainUnit, ProcessStartReportsAnErrorAndExitsOne) {
  struct Case {
    const char* name;
    rt::UnitSetup secret_logic;
  };
  // Both ways a set-up can fail must come out the same: status 1, a report, and no second unit
  // loaded.
  const Case cases[] = {{"an error", refusing}, {"no result and no error", silent}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ChildResult r = test::run_in_child([&] {
      std::array<rt::UnitDirectoryEntry, 3> directory = {{
          {"<main>", app::main_unit::setup},
          {"secret_logic", c.secret_logic},
          {"utils", logged_utils},
      }};
      app::process_start(directory, "app_tests");
    });
    EXPECT_EQ(r.exit_status, 1) << r;
    // Nothing has been written yet, because `main` is called after both units are loaded and this
    // run stops at the first.
    EXPECT_EQ(r.out, "");
    // Past the set-up's own note, a report.
    EXPECT_GT(r.err.size(), std::string("load secret_logic\n").size()) << r;
    EXPECT_EQ(r.err.find("load utils"), std::string::npos) << r;
  }
}

TEST(MainUnit, MissingPrintEndsTheRunWithStatusOneBeforeAnyLine) {
  test::ChildResult r = test::run_in_child([] {
    app::prepare_process("app_tests");
    (void)rt::take_away(rt::builtin_table(), rt::intern("print"));
    app::process_start(app::program_units(), "app_tests");
  });
  EXPECT_EQ(r.exit_status, 1) << r;
  EXPECT_EQ(r.out, "");
  // Even the report is absent here, unlike in the other failing starts.
  EXPECT_EQ(r.err, "");
}

TEST(MainUnit, FailedWriteAtTheStartEndsWithStatusOneAndAReport) {
  test::ChildResult r = test::run_in_child([] { app::process_start(app::program_units(), "app_tests"); },
                                           {.stdout_path = "/dev/full"});
  // Writing to /dev/full fails for lack of space, so this goes through the real write routine and
  // not a probe. Standard output went to the device, which leaves the status and the report to
  // check.
  EXPECT_EQ(r.exit_status, 1) << r;
  EXPECT_NE(r.err, "");
}

}  // namespace
