// Unit `secret_logic`: the routine `secret_function`, which returns x + 2 by
// adding 1 and x + 1 to a running total that starts at 0.
#pragma once

#include "routine.h"
#include "runtime/unit.h"

namespace app::secret_logic {

inline constexpr std::size_t constant_count = 12;

rt::Object* setup(rt::ThreadState& ts, rt::Unit& unit, const rt::UnitDirectoryEntry& entry);
rt::Object* secret_function(rt::ThreadState& ts, RoutineObject& routine, rt::Object* const* values);

UnitState<constant_count>& state();

}  // namespace app::secret_logic
