#include "main.h"

#include <csignal>

#include "constant_layout.h"
#include "constants.h"
#include "file_path.h"
#include "frame.h"
#include "runtime/call.h"
#include "runtime/process.h"
#include "runtime/sequence.h"
#include "runtime/signals.h"
#include "runtime/thread.h"
#include "secret_logic.h"
#include "trace.h"
#include "unit_record.h"
#include "utils.h"

namespace app::main_unit {
namespace {

// The helpers below dereference the unit and the constants without a check, so they may be used
// only after both are in place.
UnitState<constant_count> unit_state;
PositionCache step6_cache;
PositionCache step8_cache;

const UnitPreparation preparation = {
    .constants = &constants,
    .table = unit_state.constants,
    .file_name = file_name,
    .setup_name = setup_name,
    .routine_name = main_name,
    .local_names = local_names,
    .routine_first_step = 4,
    .parameter_count = 0,
};

rt::Object& constant(Constant i) { return *unit_state.constants[i]; }
rt::Text& name(Constant i) { return rt::as<rt::Text>(constant(i)); }
rt::Sequence& values(Constant i) { return rt::as<rt::Sequence>(constant(i)); }
rt::Table& unit_table() { return *unit_state.unit->table; }

// The error exit of `main`, which has the one local `result`.
std::nullptr_t leave_with_error(rt::ThreadState& ts, rt::ErrorState held, Frame& frame, std::int32_t step,
                                rt::Ref<rt::Object>& result) {
  rt::Object* locals[] = {result.get()};
  routine_error_exit(ts, held, frame, unit_state.cached_frame, step, &static_name<"o">(), locals);
  result.reset();
  return finish_error_exit(ts, held);
}

// Calls `routine`, held for the length of the call so that code rebinding
// its name cannot release it while it runs. A call that fails leaves its
// error in `error`, taken before the hold goes: the last hold's release can
// run code, which must neither see nor clear the error.
rt::Result<> call_held(rt::ThreadState& ts, rt::Object& routine, rt::Sequence& positional,
                       rt::ErrorState& error) {
  rt::Ref<rt::Object> held = rt::share(routine);
  rt::Result<> result = rt::call(ts, *held, positional);
  if (!result) error = rt::take_error(ts);
  return result;
}

// Loads `unit_name` with the list of names to take, takes `taken` from what
// the load returned, and stores it in this unit's table. On failure the
// error is in `error`, taken before the loaded unit is let go of.
rt::Status load_and_take(rt::ThreadState& ts, rt::Text& unit_name, rt::Sequence& names_to_take,
                         rt::Text& taken, rt::ErrorState& error) {
  rt::Ref<rt::Object> loaded = load_unit(ts, unit_name, unit_table(), names_to_take);
  if (!loaded) {
    error = rt::take_error(ts);
    return rt::Status::failed;
  }
  rt::Ref<rt::Object> value = take_name(ts, *loaded, taken, unit_table());
  if (!value) {
    error = rt::take_error(ts);
    return rt::Status::failed;
  }
  loaded.reset();
  rt::store_handing_over(unit_table(), taken, std::move(value));
  return rt::Status::ok;
}

}  // namespace

UnitState<constant_count>& state() { return unit_state; }
const UnitPreparation& preparation_for_start() { return preparation; }
PositionCache& secret_function_cache() { return step6_cache; }
PositionCache& helper_cache() { return step8_cache; }

rt::Result<> main(rt::ThreadState& ts, RoutineObject&, rt::Object* const*) {
  Frame& frame =
      take_routine_frame(unit_state.cached_frame, *unit_state.once.routine_descriptor, *unit_state.unit, 1);
  enter_frame(ts, frame);
  rt::Ref<rt::Object> result;
  rt::ErrorState error;  // a failed call's, taken before anything is given up

  // Step 5.
  rt::Object& print = builtin_lookup(ts, name(print_name));
  record_step(frame, 5);
  if (failed(call_held(ts, print, values(start_line), error).drop_value())) {
    return leave_with_error(ts, error, frame, 5, result);
  }

  // Step 6.
  rt::Object* secret_function = cached_lookup(unit_table(), name(secret_function_name), step6_cache);
  if (secret_function == nullptr) {
    return leave_with_error(ts, make_name_error(ts, name(secret_function_name)), frame, 6, result);
  }
  record_step(frame, 6);
  result = call_held(ts, *secret_function, values(call_with_five), error);
  if (!result) return leave_with_error(ts, error, frame, 6, result);

  // Step 7.
  rt::Object& print_again = builtin_lookup(ts, name(print_name));
  record_step(frame, 7);
  bool written;
  {
    rt::Ref<rt::Sequence> line = rt::make_sequence({&constant(result_label), result.get()});
    written = !failed(call_held(ts, print_again, *line, error).drop_value());
  }
  if (!written) return leave_with_error(ts, error, frame, 7, result);

  // Step 8.
  rt::Object* helper = cached_lookup(unit_table(), name(helper_name), step8_cache);
  if (helper == nullptr)
    return leave_with_error(ts, make_name_error(ts, name(helper_name)), frame, 8, result);
  record_step(frame, 8);
  if (failed(call_held(ts, *helper, rt::empty_sequence(), error).drop_value())) {
    return leave_with_error(ts, error, frame, 8, result);
  }

  leave_frame(ts);
  result.reset();
  return rt::share(rt::nothing());
}

rt::Result<> setup(rt::ThreadState& ts, rt::Unit& unit, const rt::UnitDirectoryEntry& entry) {
  note_unit(unit_state.unit, unit);
  prepare_unit_once(ts, unit_state.once, preparation);
  record_main_unit(unit, entry, *unit_state.once.file_path);

  rt::Ref<Frame> frame = make_setup_frame(*unit_state.once.setup_descriptor, unit);
  enter_frame(ts, *frame);
  rt::ErrorState error;  // as in `main`

  record_step(*frame, 1);
  if (failed(load_and_take(ts, name(secret_logic_name), values(take_secret_function),
                           name(secret_function_name), error))) {
    return setup_error_exit(ts, error, *frame, 1);
  }
  record_step(*frame, 2);
  if (failed(load_and_take(ts, name(utils_name), values(take_helper), name(helper_name), error))) {
    return setup_error_exit(ts, error, *frame, 2);
  }

  // The definition step records no step number: the frame still shows 2.
  define_routine(unit, main, name(main_name), *unit_state.once.routine_descriptor);

  // Step 11.
  rt::Object* routine = plain_lookup(unit_table(), name(main_name));
  if (routine == nullptr) {
    error = make_name_error(ts, name(main_name));
    return setup_error_exit(ts, error, *frame, 11);
  }
  record_step(*frame, 11);
  if (failed(call_held(ts, *routine, rt::empty_sequence(), error).drop_value())) {
    return setup_error_exit(ts, error, *frame, 11);
  }

  leave_frame(ts);
  return rt::share<rt::Object>(unit);
}

}  // namespace app::main_unit

namespace app {
namespace {

constexpr rt::UnitDirectoryEntry program_directory[] = {
    {"<main>", main_unit::setup},
    {"secret_logic", secret_logic::setup},
    {"utils", utils::setup},
};
static_assert(main_unit::runtime_name == "<main>");
// The run-time name is one of the program's static names, found when the program is compiled.
constexpr rt::Text* main_unit_name = static_name_address(main_unit::runtime_name);

bool process_prepared = false;

// Every table of constants the program's units use, in the order the store lays them out.
constexpr const UnitConstants* constant_units[] = {&shared::constants, &main_unit::constants,
                                                   &secret_logic::constants, &utils::constants};

}  // namespace

rt::UnitDirectory program_units() { return program_directory; }

const ConstantStore& program_constant_store() { return constant_layout::program_store<constant_units>; }
std::span<const UnitConstants* const> program_constant_units() { return constant_units; }

void prepare_process(std::string_view program_name) {
  if (process_prepared) return;
  process_prepared = true;
  rt::ThreadState& ts = rt::main_thread();
  rt::acquire_run_lock();
  rt::install_signal_handling();
  make_executable_directory();
  make_build_marker(program_name);
  prepare_shared_constants();
  prepare_constants_once(ts, main_unit::state().once, main_unit::preparation_for_start());
  rt::replace_missing_streams();
  rt::prepare_runtime();
  hold_bootstrap_unit();
}

[[noreturn]] void process_start(rt::UnitDirectory directory, std::string_view program_name) {
  rt::ThreadState& ts = rt::main_thread();
  prepare_process(program_name);
  rt::set_unit_directory(directory);
  rt::Text& main_name = *main_unit_name;
  (void)rt::take_away(rt::loaded_units(), main_name);
  // An error found at the end is always one of this run.
  rt::clear_error(ts);
  rt::Ref<rt::Object> unit = rt::load_unit_by_name(ts, main_name);
  // The pending error decides the status, not the returned reference. Neither exit returns, so
  // `unit` keeps its hold until the process ends.
  if (rt::error_pending(ts)) {
    write_error_report(ts);
    rt::exit_process(1);
  }
  rt::exit_process(0);
}

}  // namespace app
