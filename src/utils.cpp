#include "utils.h"

#include "frame.h"
#include "names.h"
#include "runtime/call.h"
#include "runtime/sequence.h"
#include "runtime/thread.h"
#include "trace.h"
#include "unit_record.h"

namespace app::utils {
namespace {

UnitState<constant_count> unit_state;

const UnitPreparation preparation = {
    .constants = &constants,
    .table = unit_state.constants,
    .file_name = file_name,
    .setup_name = setup_name,
    .routine_name = helper_name,
    .local_names = -1,
    .routine_first_step = 2,
    .parameter_count = 0,
};

rt::Object& constant(Constant i) { return *unit_state.constants[i]; }

}  // namespace

UnitState<constant_count>& state() { return unit_state; }

rt::Result<> helper(rt::ThreadState& ts, RoutineObject&, rt::Object* const*) {
  Frame& frame =
      take_routine_frame(unit_state.cached_frame, *unit_state.once.routine_descriptor, *unit_state.unit, 0);
  enter_frame(ts, frame);
  rt::Ref<rt::Object> print = rt::share(builtin_lookup(ts, rt::as<rt::Text>(constant(print_name))));
  record_step(frame, 3);
  rt::Ref<rt::Object> written = rt::call(ts, *print, rt::as<rt::Sequence>(constant(line_values)));
  if (!written) {
    // The error is taken before the hold on the write routine goes, since a
    // release can run code, which must not see it.
    rt::ErrorState held = rt::take_error(ts);
    print.reset();
    routine_error_exit(ts, held, frame, unit_state.cached_frame, 3, nullptr, {});
    return finish_error_exit(ts, held);
  }
  // What the write returned is dropped while the frame is still current.
  written.reset();
  print.reset();
  leave_frame(ts);
  return rt::share(rt::nothing());
}

rt::Result<> setup(rt::ThreadState& ts, rt::Unit& unit, const rt::UnitDirectoryEntry& entry) {
  note_unit(unit_state.unit, unit);
  prepare_unit_once(ts, unit_state.once, preparation);
  if (failed(record_unit(ts, unit, entry, unit_state.once, rt::as<rt::Text>(constant(origin_name)),
                         rt::as<rt::Text>(constant(has_location_name))))) {
    return nullptr;
  }
  define_routine(unit, helper, rt::as<rt::Text>(constant(helper_name)), *unit_state.once.routine_descriptor);
  return rt::share<rt::Object>(unit);
}

}  // namespace app::utils
