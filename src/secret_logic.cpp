// Unit `secret_logic`: its set-up and the routine `secret_function`.
//
// Invariant: every way out of `secret_function` has let go of the pair and
// its cursor and gives up the routine's holds on `x`, `sum` and `i`; only the
// error exit attaches them to the frame first. The error exits live out of
// line, so the path of a call that succeeds stays short.
#include "secret_logic.h"

#include "constants.h"
#include "frame.h"
#include "runtime/add.h"
#include "runtime/number.h"
#include "runtime/sequence.h"
#include "runtime/signals.h"
#include "runtime/thread.h"
#include "trace.h"
#include "unit_record.h"

namespace app::secret_logic {
namespace {

UnitState<constant_count> unit_state;

const UnitPreparation preparation = {
    .constants = &constants,
    .table = unit_state.constants,
    .file_name = file_name,
    .setup_name = setup_name,
    .routine_name = secret_function_name,
    .local_names = local_names,
    .routine_first_step = 2,
    .parameter_count = 1,
};

rt::Object& constant(Constant i) { return *unit_state.constants[i]; }

// The error exit of `secret_function`, kept off the path of a call that
// succeeds. The error was taken into `held` before the failing step let go of
// what it held (the half-made pair or the cursor): a release can run code,
// which must not see the error. The locals come with their holds.
[[gnu::cold, gnu::noinline]] std::nullptr_t leave_with_error(rt::ThreadState& ts, rt::ErrorState held,
                                                             Frame& frame, std::int32_t step,
                                                             rt::Ref<rt::Object> x, rt::Ref<rt::Object> sum,
                                                             rt::Ref<rt::Object> i) {
  rt::Object* locals[] = {x.get(), sum.get(), i.get()};
  routine_error_exit(ts, held, frame, unit_state.cached_frame, step, &rt::intern("ooo"), locals);
  sum.reset();
  i.reset();
  x.reset();
  return finish_error_exit(ts, held);
}

[[gnu::cold, gnu::noinline]] rt::ErrorState unbound_local(rt::ThreadState& ts, rt::Text& name) {
  rt::TextBuilder message;
  message.append("cannot access local variable '");
  message.append(name.view());
  message.append("' where it is not associated with a value");
  return make_held_error(ts, rt::errors().unbound_local, message.view());
}

rt::ErrorState unbound_sum(rt::ThreadState& ts) {
  return unbound_local(ts, rt::as<rt::Text>(constant(sum_name)));
}

// The loop of step 4 over the pair's cursor, adding each item into `sum`
// (step 5) and running the between-pass checks after each add, until the
// cursor is exhausted. On failure `failed_step` names the step at which the
// error stopped the loop.
inline rt::Status walk_pair(rt::ThreadState& ts, rt::SequenceCursor& cursor, rt::Ref<rt::Object>& sum,
                            rt::Ref<rt::Object>& i, std::int32_t& failed_step) {
  // Exhaustion by the end-of-iteration signal (or a kind derived from it)
  // comes back as plain exhaustion, the signal cleared.
  while (rt::Ref<rt::Object> item = rt::fetch_next(ts, cursor)) {
    i = std::move(item);
    if (!sum) {
      rt::put_error_back(ts, unbound_sum(ts));
      failed_step = 5;
      return rt::Status::failed;
    }
    // The in-place add may reuse `sum`'s value only when it alone holds it.
    rt::Ref<rt::Object> total = rt::add_in_place(ts, *sum, *i, sum->holds == 1);
    if (!total) {
      failed_step = 5;
      return rt::Status::failed;
    }
    sum = std::move(total);
    if (failed(rt::between_pass_checks(ts))) {
      failed_step = 4;
      return rt::Status::failed;
    }
  }
  if (!rt::error_pending(ts)) return rt::Status::ok;
  failed_step = 4;
  return rt::Status::failed;
}

}  // namespace

UnitState<constant_count>& state() { return unit_state; }

// Flattened: every call on its path is inlined into it, so its cost does not
// move with the budget the cross-file inliner spends elsewhere (the error
// exits stay out of line, as they are marked).
[[gnu::flatten]] rt::Result<> secret_function(rt::ThreadState& ts, RoutineObject&,
                                              rt::Object* const* values) {
  const SharedConstants& shared = shared_constants();
  rt::Ref<rt::Object> x = rt::share(*values[0]);
  rt::Ref<rt::Object> sum = rt::share<rt::Object>(*shared.zero);  // step 3: cannot fail
  rt::Ref<rt::Object> i;
  Frame& frame =
      take_routine_frame(unit_state.cached_frame, *unit_state.once.routine_descriptor, *unit_state.unit, 3);
  enter_frame(ts, frame);

  // Step 4: the pair (1, x + 1), x + 1 computed once, before the first fetch.
  rt::Object& one = *shared.one;
  rt::Ref<rt::Sequence> pair = rt::make_sequence(2);
  rt::set_item(*pair, 0, rt::share(one));
  rt::Ref<rt::Object> x_plus_one = rt::add(ts, *x, one);
  if (!x_plus_one) {
    rt::ErrorState held = rt::take_error(ts);
    pair.reset();
    return leave_with_error(ts, held, frame, 4, std::move(x), std::move(sum), std::move(i));
  }
  rt::set_item(*pair, 1, std::move(x_plus_one));
  rt::Ref<rt::SequenceCursor> cursor = rt::make_cursor(*pair);
  pair.reset();  // the cursor keeps the pair alive
  std::int32_t failed_step = 0;
  if (failed(walk_pair(ts, *cursor, sum, i, failed_step))) {
    rt::ErrorState held = rt::take_error(ts);
    cursor.reset();  // and with it the pair
    return leave_with_error(ts, held, frame, failed_step, std::move(x), std::move(sum), std::move(i));
  }
  cursor.reset();

  // Step 6.
  if (!sum) {
    return leave_with_error(ts, unbound_sum(ts), frame, 6, std::move(x), std::move(sum), std::move(i));
  }
  rt::Ref<rt::Object> result = sum;
  leave_frame(ts);
  sum.reset();
  i.reset();
  x.reset();
  return result;
}

rt::Result<> setup(rt::ThreadState& ts, rt::Unit& unit, const rt::UnitDirectoryEntry& entry) {
  note_unit(unit_state.unit, unit);
  prepare_unit_once(ts, unit_state.once, preparation);
  if (failed(record_unit(ts, unit, entry, unit_state.once, rt::as<rt::Text>(constant(origin_name)),
                         rt::as<rt::Text>(constant(has_location_name))))) {
    return nullptr;
  }
  define_routine(unit, secret_function, rt::as<rt::Text>(constant(secret_function_name)),
                 *unit_state.once.routine_descriptor);
  return rt::share<rt::Object>(unit);
}

}  // namespace app::secret_logic
