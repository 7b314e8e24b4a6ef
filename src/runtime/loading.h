// The loading machinery's own objects: the loader bound to a unit directory
// entry, the unit description with its fields, and the bootstrap unit that
// holds the description maker.
#pragma once

#include "runtime/object.h"
#include "runtime/unit.h"

namespace rt {

struct Loader : Object {
  static const Kind kind;
  const UnitDirectoryEntry* entry;  // the directory lives until the process ends
};

// A record of how a unit was found and loaded; its fields are set by name.
struct UnitDescription : Object {
  static const Kind kind;
  Table* fields;  // held
};

Ref<Loader> make_loader(const UnitDirectoryEntry& entry);

// The description maker's name in the bootstrap unit.
Text& description_maker_name();
// The bootstrap unit's run-time name in the table of loaded units.
Text& bootstrap_unit_name();

// Makes the bootstrap unit and enters it in the table of loaded units.
void enter_bootstrap_unit();

}  // namespace rt
