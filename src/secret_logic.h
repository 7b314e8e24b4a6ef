// Unit `secret_logic`: the routine `secret_function`, which returns x + 2 by
// adding 1 and x + 1 to a running total that starts at 0.
#pragma once

#include "constants.h"
#include "routine.h"
#include "runtime/unit.h"

namespace app::secret_logic {

// The unit's constants, by index.
enum Constant : std::size_t {
  sum_name,
  doc_key,
  file_key,
  origin_name,
  has_location_name,
  cached_key,
  secret_function_name,
  file_name,
  setup_name,
  local_names,
  empty_name,
  description_key,
  constant_count
};
inline constexpr ConstantRow constant_rows[] = {
    {sum_name, name("sum")},  // the local an unbound-local error names
    {doc_key, name(rt::unit_key::doc)},
    {file_key, name(rt::unit_key::file)},
    {origin_name, name("origin")},
    {has_location_name, name("has_location")},
    {cached_key, name(rt::unit_key::cached)},
    {secret_function_name, name("secret_function")},
    {file_name, text("secret_logic")},
    {setup_name, text("<module secret_logic>")},
    {local_names, sequence(name("x"), name("sum"), name("i"))},
    {empty_name, name("")},  // read by no step
    {description_key, name(rt::unit_key::description)},
};
inline constexpr UnitConstants constants = unit_constants("secret_logic", constant_rows);

rt::Result<> setup(rt::ThreadState& ts, rt::Unit& unit, const rt::UnitDirectoryEntry& entry);
rt::Result<> secret_function(rt::ThreadState& ts, RoutineObject& routine, rt::Object* const* values);

UnitState<constant_count>& state();

}  // namespace app::secret_logic
