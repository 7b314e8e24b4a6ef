// Unit records: the descriptive entries every set-up stores in its unit
// table before any work of its own, the build marker they share, and the
// bootstrap unit whose description maker makes the unit descriptions.
#pragma once

#include <optional>
#include <string_view>

#include "frame.h"
#include "routine.h"
#include "runtime/object.h"
#include "runtime/text.h"
#include "runtime/unit.h"

namespace app {

struct BuildMarker : rt::Object {
  static const rt::Kind kind;
  rt::Table* fields;  // held; read-only
};

// Made once at process start, before any constants or set-up.
void make_build_marker(std::string_view program_name);
BuildMarker& build_marker();

// Looked up once at process start and held from then on.
void hold_bootstrap_unit();

// The package name for a run-time name: everything before the last "."; no
// value when there is none.
rt::Ref<rt::Text> package_name_of(std::string_view runtime_name);

// The record phase of unit `main`. It has no failure path.
void record_main_unit(rt::Unit& unit, const rt::UnitDirectoryEntry& entry, rt::Text& file_path);

// The record phase of `secret_logic` and `utils`. A description maker that
// returns nothing reports and aborts; a field that cannot be set fails at
// step 1 through the set-up's error exit (already taken when this returns
// failed).
rt::Status record_unit(rt::ThreadState& ts, rt::Unit& unit, const rt::UnitDirectoryEntry& entry,
                       const UnitOnceState& once, rt::Text& origin_key, rt::Text& location_key);

// Sets a field of `object`; an object that accepts no fields fails with a
// type error naming its kind and the field.
rt::Status set_field(rt::ThreadState& ts, rt::Object& object, rt::Text& name, rt::Object& value);

}  // namespace app
