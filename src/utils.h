// Unit `utils`: the routine `helper`, which writes the line "HEHEHEH".
#pragma once

#include "constants.h"
#include "routine.h"
#include "runtime/unit.h"

namespace app::utils {

// The unit's constants, by index.
enum Constant : std::size_t {
  print_name,
  line_values,
  doc_key,
  file_key,
  origin_name,
  has_location_name,
  cached_key,
  helper_name,
  file_name,
  setup_name,
  empty_name,
  description_key,
  constant_count
};
inline constexpr ConstantRow constant_rows[] = {
    {print_name, name("print")},
    {line_values, sequence(name("HEHEHEH"))},  // the argument list of every call of `helper`
    {doc_key, name(rt::unit_key::doc)},
    {file_key, name(rt::unit_key::file)},
    {origin_name, name("origin")},
    {has_location_name, name("has_location")},
    {cached_key, name(rt::unit_key::cached)},
    {helper_name, name("helper")},
    {file_name, text("utils")},
    {setup_name, text("<module utils>")},
    {empty_name, name("")},  // read by no step
    {description_key, name(rt::unit_key::description)},
};
inline constexpr UnitConstants constants = unit_constants("utils", constant_rows);

rt::Result<> setup(rt::ThreadState& ts, rt::Unit& unit, const rt::UnitDirectoryEntry& entry);
rt::Result<> helper(rt::ThreadState& ts, RoutineObject& routine, rt::Object* const* values);

UnitState<constant_count>& state();

}  // namespace app::utils
