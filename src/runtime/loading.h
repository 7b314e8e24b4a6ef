// The loading machinery's own objects: the loader bound to a unit directory
// entry, the unit description with its fields, and the bootstrap unit that
// holds the description maker.
//
// Invariant: the bootstrap unit is entered in the table of loaded units when
// the runtime is prepared, and holds the description maker under its name;
// a description's fields are texts to values, set and read by name.
#pragma once

#include "runtime/object.h"
#include "runtime/unit.h"

namespace rt {

struct Loader : Object {
  static const Kind kind;
  const UnitDirectoryEntry* entry;  // the directory lives until the process ends
};

// A record of how a unit was found and loaded; its fields are set by name.
// The fields that loading itself reads and sets have a slot each; any other
// field goes to a table made when the first such field is set.
struct UnitDescription : Object {
  static const Kind kind;
  static constexpr int known_count = 5;  // name, loader, initialising, origin, has_location
  Object* known[known_count];            // each held, or null when not set
  Held<Table> others;                    // or null
};

// A new loader bound to `entry`; its printed form names the entry's unit.
Ref<Loader> make_loader(const UnitDirectoryEntry& entry);

// The value of a description's field, borrowed, or null when it has none.
Object* description_field(const UnitDescription& description, Text& name);

// The description maker's name in the bootstrap unit.
Text& description_maker_name();
// The bootstrap unit's run-time name in the table of loaded units.
Text& bootstrap_unit_name();

// Makes the bootstrap unit and enters it in the table of loaded units.
void enter_bootstrap_unit();

}  // namespace rt
