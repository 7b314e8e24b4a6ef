// Units, the table of loaded units, the unit directory, the built-in unit and
// the load of a unit by name.
//
// A unit is entered in the table of loaded units before its set-up runs; a
// load of a unit entered already hands it back without running its set-up.
// A unit whose set-up fails is removed again, so no later load can hand back
// a half-made unit as a success.
#pragma once

#include <cstddef>
#include <span>

#include "runtime/object.h"
#include "runtime/table.h"
#include "runtime/text.h"

namespace rt {

struct Unit;
struct UnitDirectoryEntry;

// A unit set-up: returns the unit with a new hold, or null with the error
// state set.
using UnitSetup = Result<Object> (*)(ThreadState& ts, Unit& unit, const UnitDirectoryEntry& entry);

struct UnitDirectoryEntry {
  const char* name;  // the run-time name
  UnitSetup setup;
};

using UnitDirectory = std::span<const UnitDirectoryEntry>;

struct Unit : Object {
  static const Kind kind;
  Held<Table> table;
};

// The keys under which a unit's table holds what the runtime reads of it,
// as texts; constants that name a key use these same texts.
namespace unit_key {
inline constexpr std::string_view name = "@name";                 // the run-time name
inline constexpr std::string_view build = "@build";               // build marker
inline constexpr std::string_view package = "@package";           // package name
inline constexpr std::string_view builtins = "@builtins";         // built-in table (or unit)
inline constexpr std::string_view loader = "@loader";             // loader
inline constexpr std::string_view description = "@description";   // unit description
inline constexpr std::string_view doc = "@doc";                   // documentation text
inline constexpr std::string_view file = "@file";                 // file path
inline constexpr std::string_view cached = "@cached";             // cached-file path
inline constexpr std::string_view annotations = "@annotations";   // annotations table
inline constexpr std::string_view initialising = "initialising";  // the unit description's initialising field
}  // namespace unit_key

// The keys as names, all interned, the same in every unit.
struct UnitKeys {
  Text* name;
  Text* build;
  Text* package;
  Text* builtins;
  Text* loader;
  Text* description;
  Text* doc;
  Text* file;
  Text* cached;
  Text* annotations;
  Text* initialising;
};
// The keys are fixed names, known when the program is compiled.
inline constexpr UnitKeys unit_key_names = {
    .name = fixed_name_address(unit_key::name),
    .build = fixed_name_address(unit_key::build),
    .package = fixed_name_address(unit_key::package),
    .builtins = fixed_name_address(unit_key::builtins),
    .loader = fixed_name_address(unit_key::loader),
    .description = fixed_name_address(unit_key::description),
    .doc = fixed_name_address(unit_key::doc),
    .file = fixed_name_address(unit_key::file),
    .cached = fixed_name_address(unit_key::cached),
    .annotations = fixed_name_address(unit_key::annotations),
    .initialising = fixed_name_address(unit_key::initialising),
};
inline const UnitKeys& unit_keys() { return unit_key_names; }

// A new unit whose table holds `name` under the run-time-name key.
Ref<Unit> make_unit(Text& name);

// The unit directory in force; set by the process start.
void set_unit_directory(UnitDirectory directory);
UnitDirectory unit_directory();
const UnitDirectoryEntry* find_directory_entry(std::string_view name);

Table& loaded_units();
Unit& builtin_unit();
Table& builtin_table();

// The built-in load routine's name in the built-in table.
Text& load_routine_name();

// Loads the unit `name` as the built-in load routine does: hands back an
// entered unit, or makes, enters and sets up a new one from the directory.
// After a successful set-up it clears the unit description's initialising
// field. Returns what the set-up returned (the unit) with a new hold, or null with the error set.
Result<Object> load_unit_by_name(ThreadState& ts, Text& name);

// Prepares the runtime once: the built-in unit and table, the table of loaded
// units, the bootstrap unit. Later calls do nothing.
void prepare_runtime();

}  // namespace rt
