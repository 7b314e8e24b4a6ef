// Unit `secret_logic`: `secret_function` returns x + 2 exactly, leaves the shared constants alone, gives
// up every hold on every way out, fails at the step its Part names with `sum` as it stood, and takes in
// interrupts, queued calls, posted errors and run-lock requests at its between-pass checks only.
// Loading the unit and the checks are process-wide, so every case runs in a child.
#include "secret_logic.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "constants.h"
#include "frame.h"
#include "runtime/memory.h"
#include "runtime/number.h"
#include "runtime/signals.h"
#include "runtime/text.h"
#include "runtime/thread.h"
#include "support/child.h"
#include "support/error_assert.h"
#include "support/hold_balance.h"
#include "support/program.h"
#include "trace.h"

namespace {

// The calls under test run on the main thread, so its state is where their errors and frames are
// looked up, also from the helper thread in the last case.
rt::ThreadState& thread() { return rt::main_thread(); }

// To be called inside the child and before anything else there, since it prepares the program
// before it loads the unit.
rt::Object& loaded_secret_function() {
  test::prepare_program();
  return test::unit_value(test::load_program_unit("secret_logic"), "secret_function");
}

// What a first call that succeeds keeps: the frame it leaves in the routine's slot.
void keeps_secret_function_frame(test::HoldBalance& balance) {
  // Read after the measured calls have run, as the slot is empty until the first one. The frame is
  // then reported as the one thing allowed to outlive them.
  app::Frame* frame = app::secret_logic::state().cached_frame.frame;
  ASSERT_NE(frame, nullptr) << "secret_function's slot keeps its frame";
  balance.keeps_frame(*frame);
}

// A failing call is given back whole once its error is cleared, its frame with it: the slot,
// empty before the first call, is empty again.
void expect_failure_balanced(const std::string& what, const std::function<void()>& failing_call) {
  // The error is cleared inside the measured part because a pending error keeps its trace, the
  // trace its frame, and the frame the locals. Cleared any later, all of these would count as
  // holds not given back.
  test::expect_hold_balance(what, [&] {
    failing_call();
    rt::clear_error(thread());
  });
}

std::string text_of(rt::Object& value) {
  rt::TextBuilder out;
  out.append_value(value);
  // Copied, because the view points into the builder, which goes at the return.
  return std::string(out.view());
}

// --- values of test-only kinds ---------------------------------------------------------------------

int live_test_values = 0;

// A value no add applies to.
struct Opaque : rt::Object {
  static const rt::Kind kind;
};

// A value whose add with an Integer hands out `gives`, counting the adds.
struct Bumpable : rt::Object {
  static const rt::Kind kind;
  rt::Object* gives;  // held
  // Lets a case tell one evaluation of x + 1 from one per pass.
  int adds;
};

// Serves both test kinds, so it must check for a Bumpable before touching `gives`, which an Opaque
// does not have. The block is freed last because the kind is read from it.
void release_test_value(rt::Object& o) {
  if (rt::is<Bumpable>(o)) rt::give_up_hold(*rt::as<Bumpable>(o).gives);
  --live_test_values;
  rt::deallocate(&o);
}

// Writes the kind's name, so a local holding such a value reads as "opaque" or "bumpable" in the
// checks on a failed call.
void write_test_value(rt::Object& o, rt::TextBuilder& out) { out.append(o.kind->name); }

rt::AddResult bumpable_add(rt::ThreadState&, rt::Object& left, rt::Object& right) {
  // Takes only a Bumpable on the left and an Integer on the right. Anything else is declined, not
  // failed, which leaves the type error to the caller of the add.
  if (!rt::is<Bumpable>(left) || !rt::is<rt::Integer>(right)) return rt::declined();
  auto& b = rt::as<Bumpable>(left);
  ++b.adds;
  // The caller gets a hold of its own, and the one in `gives` stays with the value, so repeated
  // adds hand out the same object.
  return rt::share(*b.gives);
}

// No `add` is given, which is what makes both x + 1 and sum += i fail when an Opaque is an
// operand.
const rt::Kind Opaque::kind = {
    .name = "opaque", .release = release_test_value, .write_text = write_test_value};

const rt::Kind Bumpable::kind = {
    .name = "bumpable", .release = release_test_value, .add = bumpable_add, .write_text = write_test_value};

rt::Ref<Opaque> make_opaque() {
  auto* o = static_cast<Opaque*>(rt::allocate(sizeof(Opaque)));
  rt::init_header(*o, Opaque::kind);
  ++live_test_values;
  return rt::adopt(o);
}

// Takes over the caller's hold on `gives`: `leak` moves it into the field without giving it up,
// and `release_test_value` gives it up in the end. The new value counts as live until then.
rt::Ref<Bumpable> make_bumpable(rt::Ref<rt::Object> gives) {
  auto* b = static_cast<Bumpable*>(rt::allocate(sizeof(Bumpable)));
  rt::init_header(*b, Bumpable::kind);
  b->gives = gives.leak();
  b->adds = 0;
  ++live_test_values;
  return rt::adopt(b);
}

// --- what a failed call left ------------------------------------------------------------------------

// The newest trace entry of the pending error and the locals its frame shows.
struct Exit {
  // What the checks on a failed call need: the routine's name, the step it failed at, and its
  // locals as they stood.
  std::string routine;
  int step = 0;
  rt::Ref<rt::Table> locals;

  // The local's value as text, or "unset".
  std::string local(std::string_view name) const {
    rt::Object* value = rt::find(*locals, rt::intern(name));
    return value == nullptr ? "unset" : text_of(*value);
  }
};

// Must be called while the error is still pending, so before `clear_error`, since the trace is
// read from the thread's error. The name is copied and the locals are held by the result, so these
// stay usable afterwards.
Exit newest_exit() {
  Exit exit;
  rt::Object* trace = thread().error.trace;
  if (trace == nullptr || !rt::is<app::TraceEntry>(*trace)) {
    ADD_FAILURE() << "no trace entry";
    return exit;
  }
  auto& entry = rt::as<app::TraceEntry>(*trace);
  EXPECT_EQ(entry.link, nullptr) << "secret_function was called directly: one entry";
  exit.routine = std::string(entry.frame->descriptor->name->view());
  exit.step = entry.step;
  // A table keyed by the locals' names. A local not yet assigned has no entry in it, which `local`
  // reports as "unset".
  exit.locals = app::frame_locals(*entry.frame);
  return exit;
}

// --- results ----------------------------------------------------------------------------------------

TEST(SecretLogic, ReturnsXPlusTwoExactly) {
  // Decimal texts, because several of these numbers do not fit a 64-bit word.
  struct Case {
    const char* x;
    const char* result;
  };
  // The rows cross zero and the word limits in both directions. For example, -18446744073709551617
  // is -(2^64 + 1) and plus 2 gives -(2^64 - 1), while the last row goes from 2^128 - 1 to 2^128 +
  // 1.
  const Case cases[] = {
      {"5", "7"},
      {"0", "2"},
      {"-2", "0"},
      {"-3", "-1"},
      {"18446744073709551616", "18446744073709551618"},  // 2^64: no wrap-around
      {"9223372036854775807", "9223372036854775809"},    // past the signed word
      {"-18446744073709551617", "-18446744073709551615"},
      {"340282366920938463463374607431768211455", "340282366920938463463374607431768211457"},
  };
  test::expect_passes_in_child([&] {
    rt::Object& fn = loaded_secret_function();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.x);
      rt::Ref<rt::Integer> x = rt::parse_integer(c.x);
      ASSERT_TRUE(x);
      // Compared with the count after the call, not with a fixed number, so it also holds for an
      // argument that is a shared, permanent Integer.
      intptr_t holds_before = x->holds;
      rt::Ref<rt::Object> result = test::call_with(fn, {x.get()});
      ASSERT_TRUE(result) << test::describe_pending_error(thread());
      EXPECT_EQ(text_of(*result), c.result);
      EXPECT_EQ(text_of(*x), c.x) << "the argument is never changed";
      EXPECT_EQ(x->holds, holds_before) << "the call gave up its hold on x";
      // A small result may be a shared object whose count sits near `immortal_holds`, where an
      // exact count says nothing. Half of that value separates these from ordinary results.
      if (result->holds < rt::immortal_holds / 2) {
        EXPECT_EQ(result->holds, 1) << "the caller's hold alone";
      }
    }
  });
}

TEST(SecretLogic, TwoCallsReturnSevenAndLeaveTheSharedConstantsAlone) {
  test::expect_passes_in_child([] {
    rt::Object& fn = loaded_secret_function();
    // Taken before the calls, so that the check afterwards reads the very objects the calls worked
    // with. An add that wrote its result into the starting 0 of `sum` would show up here.
    rt::Integer& zero = *app::shared_constants().zero;
    rt::Integer& one = *app::shared_constants().one;
    // Both calls are measured together, and only the cached frame may remain. With x = 5 the sum
    // goes 0, 1, 7, as i is 1 and then 6; a second result other than 7 would mean that the first
    // call left something changed.
    test::expect_hold_balance(
        "two calls with 5",
        [&] {
          for (int call = 0; call < 2; ++call) {
            rt::Ref<rt::Object> result = test::call_with(fn, {&rt::small_integer(5)});
            ASSERT_TRUE(result);
            EXPECT_EQ(text_of(*result), "7");
          }
        },
        keeps_secret_function_frame);
    EXPECT_EQ(text_of(zero), "0");
    EXPECT_EQ(text_of(one), "1");
    EXPECT_TRUE(no_error_pending(thread()));
  });
}

TEST(SecretLogic, XPlusOneIsComputedOnceBeforeTheLoop) {
  test::expect_passes_in_child([] {
    rt::Object& fn = loaded_secret_function();
    // Its add gives 10 whatever the Integer on the right, so x + 1 is 10 here and the sum goes 0,
    // 1, 11.
    rt::Ref<Bumpable> x = make_bumpable(rt::make_integer(10));
    rt::Ref<rt::Object> result = test::call_with(fn, {x.get()});
    ASSERT_TRUE(result) << test::describe_pending_error(thread());
    EXPECT_EQ(text_of(*result), "11");  // 0 + 1 + (x + 1)
    // An add evaluated again in each pass would make this 2.
    EXPECT_EQ(x->adds, 1);
    EXPECT_EQ(x->holds, 1);
  });
}

// A queued call that counts the checks it sees and queues itself again for the next one.
rt::Status count_checks(rt::ThreadState&, void* argument) {
  ++*static_cast<int*>(argument);
  // A call queued while a check is running waits for the next check, so the count rises by one per
  // check. If it cannot be queued again, the failed status is passed on and the count stops.
  return rt::queue_call(count_checks, argument) ? rt::Status::ok : rt::Status::failed;
}

TEST(SecretLogic, ChecksFollowEachOfTheTwoAddsOnly) {
  test::expect_passes_in_child([] {
    rt::Object& fn = loaded_secret_function();
    int checks = 0;
    ASSERT_TRUE(rt::queue_call(count_checks, &checks));
    ASSERT_TRUE(test::call_with(fn, {&rt::small_integer(5)}));
    EXPECT_EQ(checks, 2);
    ASSERT_TRUE(test::call_with(fn, {&rt::small_integer(5)}));
    // The call queued during the last check outlives the return, so the second run is counted
    // without queueing anything anew: 2 more, 4 in all.
    EXPECT_EQ(checks, 4);
  });
}

// --- the two type errors ----------------------------------------------------------------------------

TEST(SecretLogic, ArgumentNothingAddsOneToFailsAtStepFour) {
  test::expect_passes_in_child([] {
    rt::Object& fn = loaded_secret_function();
    // Without an add of its own, x makes x + 1 fail, and that is worked out before the first pass.
    // So `sum` is still 0 and `i` has no value yet.
    rt::Ref<Opaque> x = make_opaque();
    expect_failure_balanced("x + 1 fails", [&] {
      EXPECT_FALSE(test::call_with(fn, {x.get()}));
      EXPECT_TRUE(error_pending_with(thread(), rt::errors().type,
                                     "unsupported operand type(s) for +: 'opaque' and 'int'"));
      Exit exit = newest_exit();
      EXPECT_EQ(exit.routine, "secret_function");
      EXPECT_EQ(exit.step, 4);
      EXPECT_EQ(exit.local("x"), "opaque");
      EXPECT_EQ(exit.local("sum"), "0");
      EXPECT_EQ(exit.local("i"), "unset") << "no pass of the loop ran";
    });
    // The failed call's frame held x as a local, reached through the trace, so this count is right
    // only after the error has been cleared.
    EXPECT_EQ(x->holds, 1) << "every hold on x given up once the trace goes";
  });
}

TEST(SecretLogic, XPlusOneThatNoIntegerTakesFailsAtStepFiveWithSumOne) {
  test::expect_passes_in_child([] {
    rt::Object& fn = loaded_secret_function();
    {
      // Here x + 1 succeeds but gives an Opaque, which moves the failure into the loop: the first
      // pass makes `sum` 1, and the second cannot add the Opaque to it.
      rt::Ref<Bumpable> x = make_bumpable(make_opaque());
      expect_failure_balanced("the add of step 5 fails", [&] {
        EXPECT_FALSE(test::call_with(fn, {x.get()}));
        EXPECT_TRUE(error_pending_with(thread(), rt::errors().type,
                                       "unsupported operand type(s) for +=: 'int' and 'opaque'"));
        Exit exit = newest_exit();
        EXPECT_EQ(exit.step, 5);
        EXPECT_EQ(exit.local("sum"), "1") << "a failed add leaves sum as it was";
        EXPECT_EQ(exit.local("i"), "opaque");
        EXPECT_EQ(x->adds, 1);
      });
      EXPECT_EQ(x->holds, 1);
    }
    // Two test values were made, the Bumpable and the Opaque it gives. The block above has ended
    // the test's hold on x, so any hold the call had kept on either would leave this above 0.
    EXPECT_EQ(live_test_values, 0) << "x + 1 went with the pair, the cursor and i";
  });
}

// --- the between-pass checks ------------------------------------------------------------------------

rt::Status raise_interrupt_signal(rt::ThreadState&, void*) {
  ::raise(SIGINT);
  // Reports success although a signal was raised: the interrupt is not an error yet and only
  // becomes one at the next check.
  return rt::Status::ok;
}
rt::Status fail_with_error(rt::ThreadState& ts, void*) {
  // Leaves an error pending along with the failed status, unlike `fail_without_error`, which gives
  // the status alone.
  return rt::raise_status(ts, rt::errors().runtime, "queued call failed");
}
rt::Status fail_without_error(rt::ThreadState&, void*) { return rt::Status::failed; }

TEST(SecretLogic, WorkTakenInAtTheChecksEndsTheCallAtStepFour) {
  struct Case {
    const char* name;
    void (*arrange)();
    rt::ErrorKind* kind;
    const char* message;  // null: the error has no value
    // With x = 5 the passes have i = 1 and then i = 6. A failure at the first check shows sum 1
    // and i 1. One at the second shows 7 and 6: the sum is complete, yet the call still fails.
    const char* sum;      // as it stood at the failing check
    const char* i;
  };
  const Case cases[] = {
      {"an interrupt before the call is taken at the first check", [] { ::raise(SIGINT); },
       &rt::errors().interrupt, "interrupted", "1", "1"},
      {"an interrupt arriving during the first check is taken at the second",
       [] { ASSERT_TRUE(rt::queue_call(raise_interrupt_signal, nullptr)); }, &rt::errors().interrupt,
       "interrupted", "7", "6"},
      {"a queued call failing with an error", [] { ASSERT_TRUE(rt::queue_call(fail_with_error, nullptr)); },
       &rt::errors().runtime, "queued call failed", "1", "1"},
      {"a posted asynchronous error",
       [] { rt::post_async_error(rt::main_thread(), rt::errors().asynchronous); }, &rt::errors().asynchronous,
       nullptr, "1", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A child for each row, so that a signal, a queued call or a posted error cannot carry over
    // into the next one.
    test::expect_passes_in_child([&] {
      rt::Object& fn = loaded_secret_function();
      expect_failure_balanced(c.name, [&] {
        // Arranged right before the call. The work stays pending until the first check inside it,
        // so the failure shows in the routine's own trace entry.
        c.arrange();
        EXPECT_FALSE(test::call_with(fn, {&rt::small_integer(5)}));
        ASSERT_EQ(thread().error.kind, c.kind) << test::describe_pending_error(thread());
        if (c.message != nullptr) {
          EXPECT_EQ(rt::pending_message(thread()), c.message);
        } else {
          EXPECT_EQ(thread().error.value, nullptr);
        }
        Exit exit = newest_exit();
        // The checks belong to the loop's step and not to the add of step 5, even though the add
        // before them has already changed `sum`.
        EXPECT_EQ(exit.step, 4);
        EXPECT_EQ(exit.local("x"), "5");
        EXPECT_EQ(exit.local("sum"), c.sum);
        EXPECT_EQ(exit.local("i"), c.i);
      });
    });
  }
}

TEST(SecretLogic, QueuedCallFailingWithNoErrorPendingDoesNotStopTheLoop) {
  test::expect_passes_in_child([] {
    rt::Object& fn = loaded_secret_function();
    // The loop ends early only if an error is pending, so a failed status with no error must be
    // passed over and the result is still 7.
    ASSERT_TRUE(rt::queue_call(fail_without_error, nullptr));
    rt::Ref<rt::Object> result = test::call_with(fn, {&rt::small_integer(5)});
    ASSERT_TRUE(result) << test::describe_pending_error(thread());
    EXPECT_EQ(text_of(*result), "7");
  });
}

TEST(SecretLogic, SecondThreadAskingForTheRunLockRunsDuringTheLoop) {
  test::expect_passes_in_child([] {
    rt::Object& fn = loaded_secret_function();  // the process start took the run lock
    std::string running_when_handed_over;
    std::thread other([&] {
      // Blocks until the main thread hands the lock over, which it does at a check inside the
      // call.
      rt::acquire_run_lock();
      // The thread that handed the lock over waits inside its check: its state is ours to read.
      app::Frame* frame = app::current_frame(rt::main_thread());
      // The name is copied while this thread has the run lock, since the frame may be gone once
      // the main thread goes on.
      running_when_handed_over = frame != nullptr ? std::string(frame->descriptor->name->view()) : "no frame";
      rt::release_run_lock();
    });
    while (!rt::run_lock_asked()) std::this_thread::yield();
    // Starts only after the request has been seen, so it is already waiting when the first check
    // comes. Without that wait the call could finish before the other thread asks.
    rt::Ref<rt::Object> result = test::call_with(fn, {&rt::small_integer(5)});
    // Joined before `running_when_handed_over` is read, so the other thread's write to it is
    // complete. If the call had never handed the lock over, this would wait without end.
    other.join();
    ASSERT_TRUE(result) << test::describe_pending_error(thread());
    EXPECT_EQ(text_of(*result), "7");
    EXPECT_EQ(running_when_handed_over, "secret_function");
  });
}

}  // namespace
