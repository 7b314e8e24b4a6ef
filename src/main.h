// Unit `main`: the program's entry unit, and the process start and end.
//
// Its set-up loads `secret_logic` (step 1) and `utils` (step 2), defines the
// routine `main` and calls it (step 11). `main` writes "Start app", the
// result line of `secret_function` with 5, and has `helper` write the last.
#pragma once

#include <string_view>

#include "names.h"
#include "routine.h"
#include "runtime/unit.h"

namespace app::main_unit {

// The run-time name kept for the program's main unit.
inline constexpr std::string_view runtime_name = "<main>";
inline constexpr std::size_t constant_count = 18;

rt::Object* setup(rt::ThreadState& ts, rt::Unit& unit, const rt::UnitDirectoryEntry& entry);
rt::Object* main(rt::ThreadState& ts, RoutineObject& routine, rt::Object* const* values);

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
