// Frames: reuse of the cached frame, step numbers seen by the callee, error exits that keep the failed
// frame with its step and its locals, set-up frames, and the linking of frames of other code.
//
// Every test changes process-wide state (loaded units, cached-frame slots, the built-in table), so each
// runs its body in a child; a GoogleTest failure inside the child shows on its output and ends it with
// status 1.
#include "frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "main.h"
#include "runtime/call.h"
#include "runtime/error.h"
#include "runtime/loading.h"
#include "runtime/memory.h"
#include "runtime/number.h"
#include "runtime/sequence.h"
#include "runtime/signals.h"
#include "runtime/table.h"
#include "runtime/text.h"
#include "runtime/thread.h"
#include "secret_logic.h"
#include "support/child.h"
#include "support/hold_balance.h"
#include "support/program.h"
#include "trace.h"
#include "utils.h"

namespace {

using app::Frame;

// What a callee sees of the thread's current frame, copied: the frames may be gone when the test looks.
struct Seen {
  // These are plain addresses for comparing. A Seen takes no hold, so recording one does not alter
  // the hold counts the tests check, and a pointer in it must not be followed once its frame may
  // have gone.
  Frame* frame = nullptr;
  const app::RoutineDescriptor* descriptor = nullptr;
  std::int32_t step = 0;
  Frame* previous = nullptr;
  Frame* back_link = nullptr;
  // Copied at the time of the look, because the caller's step moves on: the same frame of `main`
  // shows 5 at the first write and 8 while `helper` writes.
  std::int32_t previous_step = 0;
  const app::RoutineDescriptor* previous_descriptor = nullptr;
};

// With no current frame the result keeps its defaults, null pointers and step 0, so a test can
// tell "no frame" by `frame` being null.
Seen look_at(const rt::ThreadState& ts) {
  Seen seen;
  Frame* f = app::current_frame(ts);
  if (f == nullptr) return seen;
  // The braces set the first five members and put the last two back to their defaults. Those two
  // are filled below, and stay 0 and null for a frame without a caller.
  seen = {f, f->descriptor, f->step, f->previous, f->back_link};
  if (f->previous != nullptr) {
    seen.previous_step = f->previous->step;
    seen.previous_descriptor = f->previous->descriptor;
  }
  return seen;
}

// The built-in write routine replaced by one that writes nothing, notes the frame it was called from, and
// fails on call number `fail_print_at` (counted from 1; 0: never).
std::vector<Seen> prints;
// Compared with the size of `prints`, so the count runs from the last time that vector was
// cleared. Loading the program already leaves three entries: a test either clears `prints` first
// or adds its current size to the number.
int fail_print_at = 0;

rt::Result<> probe_print(rt::ThreadState& ts, rt::Sequence&, rt::Table*) {
  // Noted before the check for failure, so a failing call is in `prints` too and the size is at
  // least 1 when compared. That is why 0 in `fail_print_at` matches no call.
  prints.push_back(look_at(ts));
  if (static_cast<int>(prints.size()) == fail_print_at)
    return rt::raise(ts, rt::errors().write, "probe write");
  return rt::share(rt::nothing());
}

// Stands for a callee that is found and then fails. Taking the name out of the table gives the
// other case, where the lookup itself fails and no call takes place.
rt::Result<> failing_routine(rt::ThreadState& ts, rt::Sequence&, rt::Table*) {
  return rt::raise(ts, rt::errors().runtime, "probe failure");
}

// Replaces the table entry under the name `print`, which is where the program's routines find
// their write routine at run time.
void install_probe_print() {
  rt::store(rt::builtin_table(), rt::intern("print"), rt::make_builtin("print", probe_print));
}

// Prepares the program with the probe in place of the write routine and loads unit `main`, which loads the
// other two units and calls `main` once.
rt::Unit& load_program() {
  // The probe has to be in place before the unit is loaded, because loading already runs `main`.
  // On return `prints` holds that run's three writes and the three routines have each left a frame
  // in their slot.
  test::prepare_program();
  install_probe_print();
  return test::load_program_unit(app::main_unit::runtime_name);
}

// Returned by reference, so each use reads what the slot holds at that moment. The tests rely on
// this when they ask again after a call has replaced or emptied it.
app::FrameSlot& main_slot() { return app::main_unit::state().cached_frame; }
app::FrameSlot& secret_function_slot() { return app::secret_logic::state().cached_frame; }
app::FrameSlot& helper_slot() { return app::utils::state().cached_frame; }

// The frame of the newest trace entry of the pending error.
Frame* newest_traced_frame(const rt::ThreadState& ts) {
  // Gives null when there is no trace or its head is of another kind. The pointer comes without a
  // hold: the trace entry keeps the frame alive, so a test that needs it after `clear_error` has
  // to share it first.
  if (ts.error.trace == nullptr || !rt::is<app::TraceEntry>(*ts.error.trace)) return nullptr;
  return rt::as<app::TraceEntry>(*ts.error.trace).frame;
}
// Makes no check of its own, so the callers first confirm through `newest_traced_frame` that the
// pending error has a trace entry of ours.
std::int32_t newest_traced_step(const rt::ThreadState& ts) {
  return rt::as<app::TraceEntry>(*ts.error.trace).step;
}

// Positions below `used` can be without a value, so they are looked at one by one. `used` alone
// could count more than the entries that are really there.
std::int64_t live_entries(const rt::Table& t) {
  std::int64_t n = 0;
  for (std::int64_t i = 0; i < t.used; ++i) n += rt::value_at(t, i) != nullptr;
  return n;
}

std::int64_t integer_value(rt::Object& o) {
  std::int64_t v = 0;
  // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void. On a wrong
  // kind the test is marked failed, the kind's name is printed and the function still returns.
  EXPECT_TRUE(rt::is<rt::Integer>(o) && rt::to_int64(rt::as<rt::Integer>(o), v)) << o.kind->name;
  return v;
}

// Null means the name is not bound in the table, which is how the tests recognise a local that had
// no value.
rt::Object* local(rt::Table& locals, std::string_view name) { return rt::find(locals, rt::intern(name)); }

// The three marks of a frame that is not running: not executing, and no link in either direction.
// They hold as well for a frame just made and not yet entered, so the tests of new frames use this
// too.
void expect_left(const Frame& f) {
  EXPECT_EQ(f.state, app::frame_not_executing);
  EXPECT_EQ(f.back_link, nullptr);
  EXPECT_EQ(f.previous, nullptr);
}

// A value whose plain add runs `on_add`: lets a test act while `secret_function` computes x + 1.
struct Probe : rt::Object {
  static const rt::Kind kind;
};
// The kind's `add` entry is a plain function that can carry no captures, so `probe_add` passes the
// call on to this object. A test must set it before it adds a probe; calling an empty
// std::function throws.
std::function<rt::Result<>(rt::ThreadState&)> on_add;
// Neither operand is looked at: whatever `on_add` returns stands as the sum, and an error it
// raises counts as a failed addition.
rt::AddResult probe_add(rt::ThreadState& ts, rt::Object&, rt::Object&) { return on_add(ts); }
// A probe holds no other objects, so releasing it is no more than freeing its memory. The probe
// description further down uses this function as well.
void release_probe(rt::Object& o) { rt::deallocate(&o); }
const rt::Kind Probe::kind = {.name = "probe", .release = release_probe, .add = probe_add};
rt::Ref<rt::Object> make_probe() {
  auto* p = static_cast<Probe*>(rt::allocate(sizeof(Probe)));
  rt::init_header(*p, Probe::kind);
  return rt::adopt<rt::Object>(p);
}

TEST(FramesReuse, MainRunsInItsCachedFrameUntilSomethingElseHoldsIt) {
  test::expect_passes_in_child([] {
    rt::Unit& unit = load_program();
    rt::ThreadState& ts = rt::main_thread();
    EXPECT_EQ(ts.current_frame, nullptr);
    // Loading the program called `main` once, so the slot is already filled before this test makes
    // a call of its own.
    Frame* first = main_slot().frame;
    ASSERT_NE(first, nullptr);
    // After the call from the set-up: only the slot holds it, left, showing its last step.
    EXPECT_EQ(first->holds, 1);
    EXPECT_EQ(first->step, 8);
    expect_left(*first);

    rt::Object& main_routine = test::unit_value(unit, "main");
    prints.clear();
    // The cached frame exists before this call and is used again, so the call should leave the
    // holds as they were.
    test::expect_hold_balance("a call of main", [&] {
      rt::Ref<rt::Object> result = test::call_with(main_routine, {});
      ASSERT_TRUE(result);
      EXPECT_EQ(result.get(), &rt::nothing());
    });
    // Two writes by `main` itself and one by `helper`, which it calls last.
    ASSERT_EQ(prints.size(), 3u);
    EXPECT_EQ(prints[0].frame, first) << "a free cached frame is used again";
    EXPECT_EQ(prints[0].step, 5);
    EXPECT_EQ(main_slot().frame, first);

    // Held elsewhere between two calls: the next call takes a new frame; the held one stays as it was.
    rt::Ref<Frame> inspector = rt::share(*first);
    prints.clear();
    ASSERT_TRUE(test::call_with(main_routine, {}));
    ASSERT_EQ(prints.size(), 3u);
    Frame* second = main_slot().frame;
    EXPECT_NE(second, first);
    EXPECT_EQ(prints[0].frame, second);
    EXPECT_EQ(second->holds, 1);
    // The count went from 2 back to 1, which shows the slot dropped the old frame when it took the
    // new one. The `inspector` is what keeps the old frame readable here.
    EXPECT_EQ(inspector->holds, 1) << "the slot gave up its hold";
    EXPECT_EQ(inspector->step, 8);
    expect_left(*inspector);
  });
}

TEST(FramesReuse, SecretFunctionKeepsOneFrameAndShowsItsFirstStep) {
  test::expect_passes_in_child([] {
    load_program();
    rt::Unit& unit = test::load_program_unit("secret_logic");
    rt::Object& secret_function = test::unit_value(unit, "secret_function");
    // Filled by the call that `main` made while the program was loading.
    Frame* frame = secret_function_slot().frame;
    ASSERT_NE(frame, nullptr);
    // Two rounds, since the second one shows that the first gave the frame back in a state fit for
    // use again.
    for (int call = 0; call < 2; ++call) {
      rt::Ref<rt::Object> result = test::call_with(secret_function, {rt::make_integer(5).get()});
      ASSERT_TRUE(result);
      // 5 + 1 gives 6, and the loop's sum adds 1 more.
      EXPECT_EQ(integer_value(*result), 7);
      EXPECT_EQ(secret_function_slot().frame, frame);
      EXPECT_EQ(frame->holds, 1);
      // Still the first step of its descriptor: this routine does not record steps as it runs,
      // though the trace of a failure does carry the real one.
      EXPECT_EQ(frame->step, 2);
      expect_left(*frame);
    }
  });
}

TEST(FramesReuse, AnInnerCallOfTheSameRoutineGetsItsOwnFrameAndEndsUpInTheSlot) {
  // The outer call either goes on with the inner call's result or fails right after it: its error
  // exit then finds the inner frame in the slot and must leave that slot alone.
  for (bool outer_fails : {false, true}) {
    SCOPED_TRACE(outer_fails ? "the outer call fails after the inner one" : "the outer call succeeds");
    test::expect_passes_in_child([&] {
      load_program();
      rt::ThreadState& ts = rt::main_thread();
      rt::Unit& unit = test::load_program_unit("secret_logic");
      rt::Object& secret_function = test::unit_value(unit, "secret_function");
      rt::Ref<Frame> outer;
      Frame* inner = nullptr;
      // Runs in the middle of the outer call, while its frame is current and in the slot. That is
      // the one moment when an inner call finds the cached frame busy.
      on_add = [&](rt::ThreadState& t) -> rt::Result<> {
        outer = rt::share(*app::current_frame(t));
        EXPECT_EQ(secret_function_slot().frame, outer.get());
        EXPECT_EQ(outer->holds, 3);  // the slot, the thread, this test
        // The argument is a plain integer, so this inner call does not come back into `on_add`.
        rt::Ref<rt::Object> result = test::call_with(secret_function, {rt::make_integer(5).get()});
        // Read after the inner call has returned: the frame it made has taken the outer one's
        // place in the slot.
        inner = secret_function_slot().frame;
        EXPECT_NE(inner, outer.get());
        EXPECT_EQ(t.current_frame, outer.get());
        // Down from 3 to 2. The thread still holds the running outer frame, and so does this test.
        EXPECT_EQ(outer->holds, 2) << "the slot let go of the outer frame";
        if (outer_fails) return rt::raise(t, rt::errors().runtime, "probe failure");
        return result;  // 7 stands for x + 1
      };
      // The inner frame stays in the slot; the outer one goes with this test's hold.
      test::expect_hold_balance("a nested call", [&] {
        rt::Ref<rt::Object> probe = make_probe();
        rt::Ref<rt::Object> result = test::call_with(secret_function, {probe.get()});
        ASSERT_EQ(!result, outer_fails);
        if (result) {
          // The probe gave 7 for x + 1 and the loop's sum adds 1, where an argument of 5 gives 6 +
          // 1 = 7.
          EXPECT_EQ(integer_value(*result), 8);
        }
        ASSERT_TRUE(outer);
        // True on both exits. The error exit may empty the slot when its own frame is in there;
        // here the slot holds the inner frame, which has to stay cached.
        EXPECT_EQ(secret_function_slot().frame, inner);
        EXPECT_EQ(inner->holds, 1);
        expect_left(*inner);
        if (outer_fails) {
          EXPECT_EQ(newest_traced_frame(ts), outer.get());
          EXPECT_EQ(outer->holds, 2) << "this test and the trace entry";
          // Drops the trace entry and with it one hold on the outer frame, from 2 to 1, so the
          // checks below are the same for both outcomes.
          rt::clear_error(ts);
        }
        EXPECT_EQ(outer->holds, 1) << "only this test holds the outer frame now";
        expect_left(*outer);
        EXPECT_EQ(ts.current_frame, nullptr);
        // Given up inside the measured part: `outer` is declared outside it and would otherwise
        // still count as a hold when the balance is taken.
        outer.reset();
      });
    });
  }
}

TEST(FramesChain, CalleesSeeTheStepAndTheFrameOfTheirCaller) {
  test::expect_passes_in_child([] {
    load_program();
    const auto& main_state = app::main_unit::state();
    // No call is made in this test. It reads what the probe noted while the program was loading.
    ASSERT_EQ(prints.size(), 3u);
    // "Start app" and the result line come from `main`, called by the set-up at its step 11.
    for (int i : {0, 1}) {
      EXPECT_EQ(prints[i].descriptor, main_state.once.routine_descriptor);
      ASSERT_NE(prints[i].previous, nullptr);
      EXPECT_EQ(prints[i].previous_descriptor, main_state.once.setup_descriptor);
      EXPECT_EQ(prints[i].previous_step, 11);
      // `previous` is the plain link to the caller and `back_link` the one that carries a hold.
      // They agree here because the caller's frame was running and kept by holds.
      EXPECT_EQ(prints[i].back_link, prints[i].previous);
    }
    EXPECT_EQ(prints[0].step, 5);
    EXPECT_EQ(prints[1].step, 7);
    // The last line comes from `helper`, called by `main` at its step 8.
    EXPECT_EQ(prints[2].descriptor, app::utils::state().once.routine_descriptor);
    EXPECT_EQ(prints[2].step, 3);
    // `prints[0]` was made in the frame of `main`, so this ties the frame `helper` saw as its
    // caller to the one `main` wrote its first line from.
    EXPECT_EQ(prints[2].previous, prints[0].frame);
    EXPECT_EQ(prints[2].previous_step, 8);
    EXPECT_EQ(prints[2].back_link, prints[0].frame);
  });
}

TEST(FramesChain, ARoutineLeavesTheCallersFrameCurrentAndItsOwnUnlinked) {
  test::expect_passes_in_child([] {
    rt::Unit& unit = load_program();
    rt::ThreadState& ts = rt::main_thread();
    // A set-up frame made by hand plays the caller, so the test has its own hold on it and can
    // count the others.
    rt::Ref<Frame> caller = app::make_setup_frame(*app::main_unit::state().once.setup_descriptor, unit);
    app::enter_frame(ts, *caller);
    rt::Object& main_routine = test::unit_value(unit, "main");
    // The normal exit has to come first, because the error exit leaves the slot empty. The loop
    // value also serves as the number of the write that fails: 0 for none, 1 for the first.
    for (int fail : {0, 1}) {
      SCOPED_TRACE(fail ? "error exit" : "normal exit");
      prints.clear();
      fail_print_at = fail;
      rt::Ref<rt::Object> result = test::call_with(main_routine, {});
      EXPECT_EQ(!result, fail == 1);
      ASSERT_FALSE(prints.empty());
      EXPECT_EQ(prints[0].back_link, caller.get());
      // The frame just left is found in the slot after a normal exit. After an error the slot is
      // empty and the trace entry is what still refers to it.
      Frame* left = fail ? newest_traced_frame(ts) : main_slot().frame;
      ASSERT_NE(left, nullptr);
      expect_left(*left);
      EXPECT_EQ(ts.current_frame, caller.get());
      EXPECT_EQ(caller->holds, 2) << "the caller's own hold and the thread's; no back link remains";
      rt::clear_error(ts);
    }
    // Takes the frame off the thread, and the thread's hold on it goes too.
    app::leave_frame(ts);
    EXPECT_EQ(ts.current_frame, nullptr);
    expect_left(*caller);
  });
}

// How `main` is made to fail, and what its failed frame then shows.
struct MainFailure {
  const char* name;
  // Gets unit `main`, because `main` looks up `secret_function` and `helper` in that unit's table
  // and a case can replace or remove them there.
  std::function<void(rt::Unit&)> arrange;
  // The step kept in the trace entry, against `frame_step`, which is what the frame itself shows
  // afterwards.
  std::int32_t traced_step;
  std::int32_t frame_step;  // differs where the callee is not found: its step is never recorded
  // Whether the failure comes after `result` was given its value. From step 7 on the failed frame
  // has to show it.
  bool result_set;
};

TEST(FramesErrorExit, MainKeepsItsFailedFrameWithStepAndLocals) {
  const MainFailure cases[] = {
      {"first write fails", [](rt::Unit&) { fail_print_at = 1; }, 5, 5, false},
      {"secret_function fails",
       [](rt::Unit& u) {
         rt::store(*u.table, rt::intern("secret_function"), rt::make_builtin("probe", failing_routine));
       },
       6, 6, false},
      {"secret_function missing",
       [](rt::Unit& u) { (void)rt::take_away(*u.table, rt::intern("secret_function")); }, 6, 5, false},
      {"second write fails", [](rt::Unit&) { fail_print_at = 2; }, 7, 7, true},
      {"helper fails",
       [](rt::Unit& u) {
         rt::store(*u.table, rt::intern("helper"), rt::make_builtin("probe", failing_routine));
       },
       8, 8, true},
      {"helper missing", [](rt::Unit& u) { (void)rt::take_away(*u.table, rt::intern("helper")); }, 8, 7,
       true},
  };
  for (const MainFailure& c : cases) {
    SCOPED_TRACE(c.name);
    test::expect_passes_in_child([&] {
      rt::Unit& unit = load_program();
      rt::ThreadState& ts = rt::main_thread();
      // Taken before the call, since the error exit empties the slot and the address could not be
      // read from there afterwards.
      Frame* cached = main_slot().frame;
      prints.clear();
      c.arrange(unit);
      rt::Object& main_routine = test::unit_value(unit, "main");
      // The failed frame goes with the last hold on it; the next call leaves a frame like it in the slot.
      test::HoldBalance balance;
      ASSERT_FALSE(test::call_with(main_routine, {}));
      ASSERT_TRUE(rt::error_pending(ts));
      Frame* failed = newest_traced_frame(ts);
      ASSERT_EQ(failed, cached) << "the call ran in the free cached frame";
      EXPECT_EQ(newest_traced_step(ts), c.traced_step);
      EXPECT_EQ(main_slot().frame, nullptr) << "the error exit empties the slot";
      // Both the slot and the thread have let go of it, so from here the pending error alone
      // decides how long the frame lives.
      EXPECT_EQ(failed->holds, 1) << "only the trace entry holds it";
      EXPECT_EQ(failed->step, c.frame_step);
      expect_left(*failed);
      ASSERT_NE(failed->locals_format, nullptr);
      // One letter for the one local of `main`; `secret_function`, with three locals, uses three
      // letters.
      EXPECT_EQ(failed->locals_format->view(), "o");

      // Has to come before `clear_error`, which drops the trace entry and would otherwise release
      // the frame with it.
      rt::Ref<Frame> kept = rt::share(*failed);
      rt::clear_error(ts);
      rt::Ref<rt::Table> locals = app::frame_locals(*kept);
      if (c.result_set) {
        EXPECT_EQ(live_entries(*locals), 1);
        rt::Object* result = local(*locals, "result");
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(integer_value(*result), 7);
      } else {
        // The slot for `result` was attached empty, and an empty slot makes no entry in the table.
        EXPECT_EQ(live_entries(*locals), 0);
      }
      // The first table is still held by `locals`, so its memory cannot have been used again and a
      // different address does mean a different table.
      EXPECT_NE(app::frame_locals(*kept).get(), locals.get()) << "a new table at each request";

      // The next call runs in a new frame; the failed one keeps what it showed.
      fail_print_at = 0;
      prints.clear();
      (void)test::call_with(main_routine, {});
      // The failing writes were switched off above, so those cases now succeed. In the four cases
      // that changed the unit's table the fault is still there and the call has left an error
      // pending.
      rt::clear_error(ts);
      ASSERT_FALSE(prints.empty());
      EXPECT_NE(prints[0].frame, kept.get());
      EXPECT_EQ(kept->step, c.frame_step);
      EXPECT_EQ(kept->holds, 1);
      // Where the fault stays in place, the next call failed as well and left the slot empty.
      if (main_slot().frame == nullptr) balance.keeps_frame(*kept, -1);
      // Both have to go before the balance is taken, as each is a hold that did not exist when
      // counting began.
      kept.reset();
      locals.reset();
      balance.expect_balanced(c.name);
    });
  }
}

TEST(FramesErrorExit, SecretFunctionAttachesIOnlyOnceTheLoopHasBoundIt) {
  struct Case {
    const char* name;
    // A posted error is set before the call and taken up inside the loop. The other case passes
    // the nothing object, so x + 1 fails before the loop starts.
    bool async_error;  // else an argument to which 1 cannot be added
    bool i_bound;
  };
  for (Case c : {Case{"x + 1 fails", false, false}, Case{"posted error after the first pass", true, true}}) {
    SCOPED_TRACE(c.name);
    test::expect_passes_in_child([&] {
      load_program();
      rt::ThreadState& ts = rt::main_thread();
      rt::Unit& unit = test::load_program_unit("secret_logic");
      rt::Object& secret_function = test::unit_value(unit, "secret_function");
      rt::Ref<rt::Object> x =
          c.async_error ? rt::Ref<rt::Object>(rt::make_integer(5)) : rt::share(rt::nothing());
      if (c.async_error) rt::post_async_error(ts, rt::errors().asynchronous);
      ASSERT_FALSE(test::call_with(secret_function, {x.get()}));
      Frame* failed = newest_traced_frame(ts);
      ASSERT_NE(failed, nullptr);
      // The same traced step for both cases, although one of them had already been through a pass
      // of the loop. The value of `i` below is what tells them apart.
      EXPECT_EQ(newest_traced_step(ts), 4);
      EXPECT_EQ(failed->step, 2) << "secret_function records no step";
      EXPECT_EQ(secret_function_slot().frame, nullptr);
      expect_left(*failed);

      rt::Ref<Frame> kept = rt::share(*failed);
      rt::clear_error(ts);
      rt::Ref<rt::Table> locals = app::frame_locals(*kept);
      // Compared by address: the frame shows the very object that was passed in, not an equal one.
      EXPECT_EQ(local(*locals, "x"), x.get());
      rt::Object* sum = local(*locals, "sum");
      ASSERT_NE(sum, nullptr);
      // `sum` is set to 0 before x + 1 is computed, so it is there in both cases. After the first
      // pass it is 0 + 1 = 1.
      EXPECT_EQ(integer_value(*sum), c.i_bound ? 1 : 0);
      rt::Object* i = local(*locals, "i");
      EXPECT_EQ(i != nullptr, c.i_bound);
      if (i != nullptr) {
        EXPECT_EQ(integer_value(*i), 1);
      }
      // `x` and `sum`, and `i` as a third once the loop has bound it.
      EXPECT_EQ(live_entries(*locals), c.i_bound ? 3 : 2);

      // The error exit emptied the slot, so this call makes a new frame while `kept` still refers
      // to the failed one.
      ASSERT_TRUE(test::call_with(secret_function, {rt::make_integer(5).get()}));
      EXPECT_NE(secret_function_slot().frame, kept.get());
    });
  }
}

TEST(FramesErrorExit, HelperStoresTheEmptyFormatAndShowsNoLocals) {
  test::expect_passes_in_child([] {
    load_program();
    rt::ThreadState& ts = rt::main_thread();
    rt::Unit& unit = test::load_program_unit("utils");
    Frame* cached = helper_slot().frame;
    // `prints` is not cleared here. It holds the three writes of the load, so the number is 4, the
    // next write to come.
    fail_print_at = static_cast<int>(prints.size()) + 1;
    ASSERT_FALSE(test::call_with(test::unit_value(unit, "helper"), {}));
    Frame* failed = newest_traced_frame(ts);
    ASSERT_EQ(failed, cached);
    EXPECT_EQ(newest_traced_step(ts), 3);
    EXPECT_EQ(failed->step, 3);
    EXPECT_EQ(helper_slot().frame, nullptr);
    expect_left(*failed);
    // The error exit stores a format even though this routine has no locals; a frame that is new
    // has a null pointer here.
    ASSERT_NE(failed->locals_format, nullptr);
    EXPECT_EQ(failed->locals_format->view(), "");
    EXPECT_EQ(live_entries(*app::frame_locals(*failed)), 0);
  });
}

TEST(FramesRecord, NewFramesShowTheFirstStepOfTheirDescriptor) {
  test::expect_passes_in_child([] {
    rt::Unit& main_unit = load_program();
    struct Case {
      const char* name;
      const app::UnitOnceState& once;
      rt::Unit& unit;
      // How many locals the frame needs room for: `result` in `main`; `x`, `sum` and `i` in
      // `secret_function`; none in `helper`.
      std::size_t slots;
      std::int32_t routine_step;
    };
    const Case cases[] = {
        {"main", app::main_unit::state().once, main_unit, 1, 4},
        {"secret_logic", app::secret_logic::state().once, test::load_program_unit("secret_logic"), 3, 2},
        {"utils", app::utils::state().once, test::load_program_unit("utils"), 0, 2},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Each frame gives back what it holds (the set-up frame's locals table too) when released.
      test::HoldBalance balance;
      rt::Ref<Frame> routine = app::make_routine_frame(*c.once.routine_descriptor, c.unit, c.slots);
      EXPECT_EQ(routine->holds, 1);
      EXPECT_EQ(routine->step, c.routine_step);
      EXPECT_EQ(routine->storage_size, c.slots);
      EXPECT_EQ(routine->unit_table, c.unit.table);
      EXPECT_EQ(routine->builtin_table, &rt::builtin_table());
      // A routine's frame starts without a locals table; one is made on request. A set-up frame is
      // given the unit table from the start.
      EXPECT_EQ(routine->locals_table, nullptr);
      EXPECT_EQ(routine->locals_format, nullptr);
      EXPECT_EQ(routine->descriptor, c.once.routine_descriptor);
      expect_left(*routine);
      rt::Ref<rt::Object> shown = app::frame_step_number(*routine);
      EXPECT_EQ(integer_value(*shown), c.routine_step);

      rt::Ref<Frame> setup = app::make_setup_frame(*c.once.setup_descriptor, c.unit);
      EXPECT_EQ(setup->holds, 1);
      EXPECT_EQ(setup->step, 1);
      // Needs no room of its own, because the names a set-up binds live in the unit table.
      EXPECT_EQ(setup->storage_size, 0u);
      EXPECT_EQ(setup->locals_table, c.unit.table);
      expect_left(*setup);
      EXPECT_EQ(app::frame_locals(*setup).get(), c.unit.table)
          << "a set-up frame's locals are the unit table";
      // All three are released by hand inside the pass, so that the check below sees the counts
      // without them.
      shown.reset();
      routine.reset();
      setup.reset();
      balance.expect_balanced(c.name);
    }
  });
}

TEST(FramesRecord, ReadingLocalsWithoutAFormatGivesTheFramesOwnEmptyTable) {
  test::expect_passes_in_child([] {
    rt::Unit& unit = load_program();
    test::expect_hold_balance("the frame and its locals table", [&] {
      rt::Ref<Frame> frame =
          app::make_routine_frame(*app::main_unit::state().once.routine_descriptor, unit, 1);
      // Without a format there are no attached values to read, so the table made here is stored in
      // the frame and handed out again. Once a format is attached, a request builds a new table
      // instead.
      rt::Ref<rt::Table> first = app::frame_locals(*frame);
      EXPECT_EQ(live_entries(*first), 0);
      EXPECT_EQ(frame->locals_table, first.get());
      EXPECT_EQ(app::frame_locals(*frame).get(), first.get()) << "made once, then kept";
    });
  });
}

TEST(FramesRecord, AttachedValuesAreHeldByTheFrameUntilItIsReleased) {
  test::expect_passes_in_child([] {
    load_program();
    rt::Unit& unit = test::load_program_unit("secret_logic");
    rt::Ref<rt::Text> x = rt::make_text("x value");
    rt::Ref<rt::Text> sum = rt::make_text("sum value");
    {
      rt::Ref<Frame> frame =
          app::make_routine_frame(*app::secret_logic::state().once.routine_descriptor, unit, 3);
      // In the order of the descriptor's names: `x`, `sum`, then `i`, which has no value.
      rt::Object* values[] = {x.get(), sum.get(), nullptr};
      app::attach_locals(*frame, &rt::intern("ooo"), values);
      // This test's hold and the frame's. It is checked before `frame_locals` is called, so a
      // table of the values cannot add to the count.
      EXPECT_EQ(x->holds, 2);
      EXPECT_EQ(frame->storage[2], nullptr) << "a local not set is an explicit empty slot";
      rt::Ref<rt::Table> locals = app::frame_locals(*frame);
      EXPECT_EQ(local(*locals, "x"), x.get());
      EXPECT_EQ(local(*locals, "sum"), sum.get());
      EXPECT_EQ(live_entries(*locals), 2);
    }
    // Leaving the block released the locals table and then the frame, and this test's own hold is
    // what remains.
    EXPECT_EQ(x->holds, 1);
    EXPECT_EQ(sum->holds, 1);
  });
}

// A frame record of code outside this machinery, made current without `enter_frame`.
struct OtherCodeCase {
  const char* name;
  // A count of 0 marks a record whose lifetime is not managed by holds, so no back link may be
  // taken on it.
  intptr_t holds;
  std::int32_t state;
  bool linked;
};

TEST(FramesChain, AFrameOfOtherCodeIsLinkedOnlyOnceBegunAndHoldable) {
  const OtherCodeCase cases[] = {
      {"begun and held", 1, app::frame_executing, true},
      {"not yet begun", 1, app::frame_not_executing, false},
      {"not kept by holds", 0, app::frame_executing, false},
  };
  test::expect_passes_in_child([&] {
    rt::Unit& unit = load_program();
    rt::ThreadState& ts = rt::main_thread();
    for (const OtherCodeCase& c : cases) {
      SCOPED_TRACE(c.name);
      Frame other{};
      // The record lies on the stack and must not be released through its count. When linked it
      // goes from 1 to 2 and back to 1; with 0 it has to stay untouched, since adding and dropping
      // a hold would bring it to 0 again.
      other.holds = c.holds;
      other.state = c.state;
      ts.current_frame = &other;
      rt::Ref<Frame> frame = app::make_setup_frame(*app::main_unit::state().once.setup_descriptor, unit);
      app::enter_frame(ts, *frame);
      // The plain link is set in all three cases, so that leaving can restore the caller. The held
      // link is the one that depends on the case.
      EXPECT_EQ(frame->previous, &other);
      EXPECT_EQ(frame->back_link, c.linked ? &other : nullptr);
      EXPECT_EQ(other.holds, c.holds + (c.linked ? 1 : 0));
      EXPECT_EQ(frame->state, app::frame_executing);
      // This test's hold and the one the thread took on entering.
      EXPECT_EQ(frame->holds, 2);
      app::leave_frame(ts);
      EXPECT_EQ(ts.current_frame, &other) << "leaving restores exactly the frame that was current";
      EXPECT_EQ(other.holds, c.holds);
      EXPECT_EQ(frame->holds, 1);
      expect_left(*frame);
      // `other` ends with this pass of the loop, so the thread must not go on pointing at it.
      ts.current_frame = nullptr;
    }
    // With no current frame there is nothing to link, and leaving restores none.
    rt::Ref<Frame> frame = app::make_setup_frame(*app::main_unit::state().once.setup_descriptor, unit);
    app::enter_frame(ts, *frame);
    EXPECT_EQ(frame->previous, nullptr);
    EXPECT_EQ(frame->back_link, nullptr);
    app::leave_frame(ts);
    EXPECT_EQ(ts.current_frame, nullptr);
  });
}

// The unit description replaced by one that notes the current frame whenever a field is set on it.
struct FieldSet {
  // A copy, so the record does not depend on the name object after the call.
  std::string field;
  Seen seen;
  rt::Table* locals = nullptr;
};
std::vector<FieldSet> field_sets;

struct ProbeDescription : rt::Object {
  static const rt::Kind kind;
};
rt::Status note_field(rt::ThreadState& ts, rt::Object&, rt::Text& name, rt::Object&) {
  FieldSet set{std::string(name.view()), look_at(ts), nullptr};
  // Asked while the field is being set. The frames current at these moments are set-up frames,
  // whose locals are the unit table itself, so the address stays good after the temporary hold has
  // gone.
  if (ts.current_frame != nullptr) set.locals = app::frame_locals(*app::current_frame(ts)).get();
  field_sets.push_back(set);
  // Reports success without storing anything, so the set-up goes on as if the field had been set.
  return rt::Status::ok;
}
const rt::Kind ProbeDescription::kind = {
    .name = "probe description", .release = release_probe, .set_field = note_field};
rt::Result<> make_probe_description(rt::ThreadState&, rt::Sequence&, rt::Table*) {
  auto* d = static_cast<ProbeDescription*>(rt::allocate(sizeof(ProbeDescription)));
  rt::init_header(*d, ProbeDescription::kind);
  // Passes the new object's hold on to the caller, so nothing is left here to release.
  return rt::Result<>::handing_over(d);
}

TEST(FramesSetup, TheSetupFramesOfTheLoadedUnitsBracketOnlyTheLocationFields) {
  test::expect_passes_in_child([] {
    // Prepared by hand instead of through `load_program`, because the description maker must be
    // replaced before the first unit is loaded.
    test::prepare_program();
    install_probe_print();
    rt::Object* bootstrap = rt::find(rt::loaded_units(), rt::bootstrap_unit_name());
    ASSERT_NE(bootstrap, nullptr);
    // The maker is replaced in the bootstrap unit's table, where the set-ups get it from when they
    // create a unit's description.
    rt::store(*rt::as<rt::Unit>(*bootstrap).table, rt::description_maker_name(),
              rt::make_builtin("make_description", make_probe_description));
    test::load_program_unit(app::main_unit::runtime_name);

    const app::RoutineDescriptor* main_setup = app::main_unit::state().once.setup_descriptor;
    struct Loaded {
      const app::RoutineDescriptor* setup;
      rt::Table* table;
      // The step of unit main's set-up that loads this unit: 1 for secret_logic, 2 for utils.
      std::int32_t main_setup_step;
    };
    const Loaded loaded[] = {
        {app::secret_logic::state().once.setup_descriptor, app::secret_logic::state().unit->table, 1},
        {app::utils::state().once.setup_descriptor, app::utils::state().unit->table, 2},
    };
    ASSERT_EQ(field_sets.size(), 6u);  // per unit: initialising, origin, has_location
    for (std::size_t u = 0; u < 2; ++u) {
      const Loaded& l = loaded[u];
      for (std::size_t k = 0; k < 3; ++k) {
        // Three records to a unit, in loading order: the `has_location` of utils, for example, is
        // at 1 * 3 + 2 = 5.
        const FieldSet& set = field_sets[u * 3 + k];
        SCOPED_TRACE(set.field);
        ASSERT_NE(set.seen.frame, nullptr);
        if (set.field == "origin" || set.field == "has_location") {
          // Ties the name to its place: `origin` second, `has_location` third. Either name in
          // first place fails here as well.
          EXPECT_EQ(k == 1 ? "origin" : "has_location", set.field);
          EXPECT_EQ(set.seen.descriptor, l.setup);
          EXPECT_EQ(set.seen.step, 1);
          EXPECT_EQ(set.locals, l.table);
          ASSERT_NE(set.seen.previous, nullptr);
          EXPECT_EQ(set.seen.previous_descriptor, main_setup);
          EXPECT_EQ(set.seen.back_link, set.seen.previous);
          EXPECT_EQ(set.seen.previous_step, l.main_setup_step);
        } else {
          // A field with another name is accepted in first place alone, so the two location fields
          // cannot be missing unnoticed.
          EXPECT_EQ(k, 0u);
          // Outside the bracket the frame of whoever loaded the unit is current.
          EXPECT_EQ(set.seen.descriptor, main_setup);
          EXPECT_EQ(set.seen.step, l.main_setup_step);
        }
      }
    }
    // After the whole load the set-up frames have been left again and the thread is back to no
    // frame.
    EXPECT_EQ(rt::main_thread().current_frame, nullptr);
  });
}

}  // namespace
