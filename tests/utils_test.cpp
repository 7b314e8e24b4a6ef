// Unit `utils`: loading it writes nothing and defines `helper`; `helper` writes exactly its one line
// through the built-in write routine found under `print` at each call, returns the nothing value
// whatever that routine returns, fails at step 3 when the write fails, and ends the process when
// `print` is missing. Loading a unit and the built-in table are process-wide: each case runs in a child.
#include "utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "frame.h"
#include "runtime/call.h"
#include "runtime/number.h"
#include "runtime/process.h"
#include "runtime/table.h"
#include "runtime/thread.h"
#include "support/child.h"
#include "support/error_assert.h"
#include "support/hold_balance.h"
#include "support/program.h"
#include "trace.h"

namespace {

// Runs `body` in a child whose failed expectations make it end with status 1.
test::ChildResult run_checks(const std::function<void()>& body, test::ChildOptions options = {}) {
  return test::run_in_child(
      [&] {
        body();
        std::fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      options);
}

rt::ThreadState& thread() { return rt::main_thread(); }

rt::Unit& loaded_utils() {
  test::prepare_program();
  return test::load_program_unit("utils");
}

rt::Object& helper() { return test::unit_value(loaded_utils(), "helper"); }

// What a call of helper that succeeds keeps: the frame it leaves in its slot, which was empty.
void keeps_helper_frame(test::HoldBalance& balance) {
  app::Frame* frame = app::utils::state().cached_frame.frame;
  ASSERT_NE(frame, nullptr) << "helper's slot keeps its frame";
  balance.keeps_frame(*frame);
}

// Puts `body` under `print` in the built-in table, keeping the position of the entry.
void replace_print(rt::BuiltinBody body) {
  rt::store(rt::builtin_table(), rt::intern("print"), rt::make_builtin("print", body));
}

TEST(Utils, HelperWritesExactlyEightBytesAndReturnsNothing) {
  test::ChildResult r = run_checks([] {
    rt::Object& fn = helper();
    test::expect_hold_balance(
        "a call of helper",
        [&] {
          rt::Ref<rt::Object> result = test::call_with(fn, {});
          ASSERT_TRUE(result) << test::describe_pending_error(thread());
          EXPECT_EQ(result.get(), &rt::nothing());
        },
        keeps_helper_frame);
  });
  EXPECT_EQ(r.exit_status, 0) << r;
  EXPECT_EQ(r.out, "HEHEHEH\n");
  EXPECT_EQ(r.out.size(), 8u);
  EXPECT_EQ(r.err, "");
}

TEST(Utils, LoadingWritesNothingAndDefinesHelperOfItsOwnUnit) {
  test::ChildResult r = run_checks([] {
    rt::Unit& unit = loaded_utils();
    rt::Object& fn = test::unit_value(unit, "helper");
    ASSERT_TRUE(rt::is<app::RoutineObject>(fn));
    EXPECT_EQ(rt::as<app::RoutineObject>(fn).unit, &unit);
    EXPECT_EQ(rt::as<app::RoutineObject>(fn).name->view(), "helper");
  });
  EXPECT_EQ(r.exit_status, 0) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// What the recording write routine saw.
rt::Sequence* seen_values[2];
int print_calls = 0;

rt::Result<> recording_print(rt::ThreadState& ts, rt::Sequence& positional, rt::Table*) {
  if (print_calls < 2) seen_values[print_calls] = &positional;
  ++print_calls;
  // Hands back a value other than nothing: helper must not pass it on.
  if (failed(rt::write_all(ts, 1, "line\n"))) return nullptr;
  return rt::make_integer(42);
}

TEST(Utils, EachCallFindsPrintAnewAndPassesTheSameArgumentList) {
  test::ChildResult r = run_checks([] {
    rt::Object& fn = helper();
    // Replaced after the load: the routine is found by name at each call.
    replace_print(recording_print);
    test::expect_hold_balance(
        "two calls of helper, print returning 42",
        [&] {
          for (int call = 0; call < 2; ++call) {
            rt::Ref<rt::Object> result = test::call_with(fn, {});
            ASSERT_TRUE(result) << test::describe_pending_error(thread());
            EXPECT_EQ(result.get(), &rt::nothing()) << "whatever print returns, helper returns nothing";
          }
        },
        keeps_helper_frame);
    ASSERT_EQ(print_calls, 2);
    EXPECT_EQ(seen_values[0], seen_values[1]) << "no list is built at a call";
    ASSERT_EQ(seen_values[0]->size, 1);
    EXPECT_EQ(rt::as<rt::Text>(*seen_values[0]->items[0]).view(), "HEHEHEH");
  });
  EXPECT_EQ(r.exit_status, 0) << r;
  EXPECT_EQ(r.out, "line\nline\n");
}

TEST(Utils, FailedWriteLeavesHelperAtStepThree) {
  test::ChildResult r = run_checks(
      [] {
        rt::Object& fn = helper();
        // The failed frame goes with the error, and the slot is left empty.
        test::expect_hold_balance("a failed call of helper", [&] {
          EXPECT_FALSE(test::call_with(fn, {}));
          ASSERT_EQ(thread().error.kind, &rt::errors().write) << test::describe_pending_error(thread());
          rt::Object* trace = thread().error.trace;
          ASSERT_NE(trace, nullptr);
          auto& entry = rt::as<app::TraceEntry>(*trace);
          EXPECT_EQ(entry.frame->descriptor->name->view(), "helper");
          EXPECT_EQ(entry.step, 3);
          EXPECT_EQ(entry.link, nullptr);
          rt::clear_error(thread());
        });
      },
      {.stdout_path = "/dev/full"});
  EXPECT_EQ(r.exit_status, 0) << r;
}

TEST(Utils, MissingPrintEndsTheProcessWithStatusOneBeforeAnyByte) {
  test::ChildResult r = run_checks([] {
    rt::Object& fn = helper();
    ASSERT_TRUE(rt::take_away(rt::builtin_table(), rt::intern("print")));
    (void)test::call_with(fn, {});
    ADD_FAILURE() << "helper returned";
  });
  EXPECT_EQ(r.exit_status, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "") << "no error was pending, so there is no report";
}

}  // namespace
