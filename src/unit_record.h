// Unit records: the descriptive entries every set-up stores in its unit
// table before any work of its own, the build marker they all share, and the
// use of the bootstrap unit whose description maker makes unit descriptions.
//
// Invariant: every unit record holds the one build marker; the record phase
// of `secret_logic` and `utils` either stores the whole record, or leaves
// through the set-up's error exit at step 1 before the cached-file path, or
// ends the process when no description can be made.
#pragma once

#include <string_view>

#include "routine.h"
#include "runtime/object.h"
#include "runtime/text.h"
#include "runtime/thread.h"
#include "runtime/unit.h"

namespace app {

// Read-only: its kind reads fields but sets none. The texts of its fields
// are made on their first read, so a run that never reads them makes none.
struct BuildMarker : rt::Object {
  static const rt::Kind kind;
  std::string_view program_name;  // borrowed: the name lives as long as the process
  rt::Text* build_tool;           // each immortal, or null until first read
  rt::Text* modes;
  rt::Text* started_as;
};

// Made once at process start, after the executable directory and before any
// constants or set-up. It tells the build tool's version ("build_tool"), the
// executable directory ("directory"), the build modes ("modes"), the main
// unit's run-time name ("main_unit") and the name the program was started
// under ("started_as", from `program_name`, which must live as long as the
// process: the program's first argument or a literal). Later calls do nothing.
void make_build_marker(std::string_view program_name);
BuildMarker& build_marker();

// Looks the bootstrap unit up once at process start and holds it from then
// on. Later calls do nothing.
void hold_bootstrap_unit();

// The package name for a run-time name: everything before the last "."; no
// value when there is no "." (the empty text when the only one is first).
rt::Ref<rt::Text> package_name_of(std::string_view runtime_name);

// The record phase of unit `main`. It has no failure path.
void record_main_unit(rt::Unit& unit, const rt::UnitDirectoryEntry& entry, rt::Text& file_path);

// The record phase of `secret_logic` and `utils`. A description maker that
// returns nothing (or is missing) has the pending error reported and aborts.
// Any other failure (a field the description refuses, a missing or non-text
// run-time name) has already left through the set-up's error exit at step 1
// when this returns failed.
[[nodiscard]] rt::Status record_unit(rt::ThreadState& ts, rt::Unit& unit, const rt::UnitDirectoryEntry& entry,
                                     const UnitOnceState& once, rt::Text& origin_key, rt::Text& location_key);

// Sets a field of `object` through its kind. An object whose kind sets no
// fields fails with a type error naming its kind and the field: "only
// read-only attributes" when the kind reads fields, else "no attributes".
[[nodiscard]] rt::Status set_field(rt::ThreadState& ts, rt::Object& object, rt::Text& name,
                                   rt::Object& value);

}  // namespace app
