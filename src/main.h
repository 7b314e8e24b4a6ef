// Unit `main`: the program's entry unit, and the process start and end.
//
// Its set-up loads `secret_logic` (step 1) and `utils` (step 2), defines the
// routine `main` and calls it (step 11). `main` writes "Start app", the
// result line of `secret_function` with 5, and has `helper` write the last.
#pragma once

#include <string_view>

#include "constants.h"
#include "names.h"
#include "routine.h"
#include "runtime/unit.h"

namespace app::main_unit {

// The run-time name kept for the program's main unit.
inline constexpr std::string_view runtime_name = "<main>";

// The unit's constants, by index.
enum Constant : std::size_t {
  print_name,
  start_line,
  secret_function_name,
  call_with_five,
  result_label,
  helper_name,
  doc_key,
  file_key,
  cached_key,
  annotations_key,
  secret_logic_name,
  take_secret_function,
  utils_name,
  take_helper,
  main_name,
  file_name,
  setup_name,
  local_names,
  constant_count
};
inline constexpr ConstantRow constant_rows[] = {
    {print_name, name("print")},
    {start_line, sequence(text("Start app"))},  // the argument list of step 5
    {secret_function_name, name("secret_function")},
    {call_with_five, sequence(integer(5))},  // the argument list of step 6
    {result_label, text("Result:")},
    {helper_name, name("helper")},
    {doc_key, name(rt::unit_key::doc)},
    {file_key, name(rt::unit_key::file)},
    {cached_key, name(rt::unit_key::cached)},
    {annotations_key, name(rt::unit_key::annotations)},
    {secret_logic_name, name("secret_logic")},
    {take_secret_function, sequence(name("secret_function"))},  // the names to take at step 1
    {utils_name, name("utils")},
    {take_helper, sequence(name("helper"))},  // the names to take at step 2
    {main_name, name("main")},
    {file_name, text("main")},
    {setup_name, text("<module>")},
    {local_names, sequence(name("result"))},
};
inline constexpr UnitConstants constants = unit_constants(runtime_name, constant_rows);

rt::Result<> setup(rt::ThreadState& ts, rt::Unit& unit, const rt::UnitDirectoryEntry& entry);
rt::Result<> main(rt::ThreadState& ts, RoutineObject& routine, rt::Object* const* values);

UnitState<constant_count>& state();
// What the process start needs to prepare this unit's constants early.
const UnitPreparation& preparation_for_start();
// The position caches of `main`'s lookups at steps 6 and 8.
PositionCache& secret_function_cache();
PositionCache& helper_cache();

}  // namespace app::main_unit

namespace app {

// The units the program carries.
rt::UnitDirectory program_units();

// Prepares the runtime once: the executable directory, the build marker, the
// shared constants and unit `main`'s, the missing standard streams, the
// built-in unit and the bootstrap unit. A second call does nothing.
void prepare_process(std::string_view program_name);

// The whole run: prepares the process, loads unit `main` from `directory`,
// and ends the process: status 0 after a clean run; the error report and
// status 1 when an error left the set-up.
[[noreturn]] void process_start(rt::UnitDirectory directory, std::string_view program_name);

}  // namespace app
