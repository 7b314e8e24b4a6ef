// Unit `utils`: the routine `helper`, which writes the line "HEHEHEH".
#pragma once

#include "routine.h"
#include "runtime/unit.h"

namespace app::utils {

inline constexpr std::size_t constant_count = 12;

rt::Object* setup(rt::ThreadState& ts, rt::Unit& unit, const rt::UnitDirectoryEntry& entry);
rt::Object* helper(rt::ThreadState& ts, RoutineObject& routine, rt::Object* const* values);

UnitState<constant_count>& state();

}  // namespace app::utils
