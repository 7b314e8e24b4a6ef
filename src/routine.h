// Routine descriptors, routine objects, and the once-only preparation that
// opens every unit set-up.
//
// A descriptor is an immutable record of where code comes from (file path,
// first step), how it keeps its locals (flags, local names) and how it takes
// values (parameter counts). Descriptors, file paths and the guard body are
// made once per process, hold what they name, and are never released; a later
// run of a set-up reuses them and costs one test of its unit's descriptors mark.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "runtime/object.h"
#include "runtime/sequence.h"
#include "runtime/text.h"
#include "runtime/unit.h"

namespace app {

enum DescriptorFlags : std::int32_t {
  fixed_slots = 1,       // locals live in numbered slots; no locals table of its own
  fresh_locals = 2,      // each call gets a new set of locals
  extra_positional = 4,  // collects surplus positional values
  extra_named = 8,       // collects surplus values by name
};

struct RoutineDescriptor : rt::Object {
  static const rt::Kind kind;
  rt::Text* file_path;
  std::int32_t first_step;
  std::int32_t flags;
  rt::Text* name;
  rt::Text* qualified_name;
  rt::Sequence* local_names;
  rt::Sequence* free_names;
  std::int32_t parameter_count;
  std::int32_t keyword_only_count;
  std::int32_t positional_only_count;
  std::int32_t local_count;
  rt::Sequence* cell_names;  // always empty
  rt::Object* guard_body;    // shared by every descriptor
};

// Makes a descriptor from the ten values, in their order. `file_path` may be
// the nothing value (the descriptor then holds the shared empty text);
// `local_names` and `free_names` may be null or the nothing value (the shared
// empty sequence). Fails with a type error on values of the wrong kind or
// counts that do not fit the local names. Its first use makes the guard body.
// Needs the shared constants.
rt::Result<RoutineDescriptor> make_descriptor(rt::ThreadState& ts, rt::Object& file_path,
                                              std::int32_t first_step, std::int32_t flags, rt::Text& name,
                                              rt::Text& qualified_name, rt::Object* local_names,
                                              rt::Object* free_names, std::int32_t parameter_count,
                                              std::int32_t keyword_only_count,
                                              std::int32_t positional_only_count);

// The one guard body, made on the first use of `make_descriptor`: a callable
// that fails with a runtime error whenever it is run. Null before.
rt::Object* guard_body();

// A routine's cached-frame slot; a frame it names has one hold from it.
struct Frame;
struct FrameSlot {
  Frame* frame = nullptr;
};

struct RoutineObject;
// A routine's body: the values of the call in slot order.
using RoutineBody = rt::Result<> (*)(rt::ThreadState& ts, RoutineObject& routine, rt::Object* const* values);

struct RoutineObject : rt::Object {
  static const rt::Kind kind;
  RoutineBody body;
  rt::Held<rt::Text> name;
  rt::Held<rt::Text> qualified_name;
  const RoutineDescriptor* descriptor;   // no hold: lives until the process ends
  rt::Held<rt::Object> defaults;         // a sequence or the nothing value
  rt::Held<rt::Table> keyword_defaults;  // or null
  rt::Held<rt::Table> annotations;       // or null
  rt::Unit* unit;                        // no hold: the unit's table holds this routine
  rt::Held<rt::Text> documentation;      // or null
  rt::Object* const* captured;           // not held (none in this program)
  std::int64_t captured_count;
  // Binding figures, derived from the descriptor when the object is made.
  std::int32_t positional_count;
  std::int32_t keyword_only_count;
  std::int32_t positional_only_count;
  std::int32_t default_count;
  bool collects_extra;
  std::span<rt::Object* const> parameter_names;
  bool simple_binding;
};

// Makes a routine object. Takes over the holds on `defaults`,
// `keyword_defaults` and `annotations`; takes holds of its own on the names
// and documentation (and on the nothing value standing for no defaults). It
// has no failure result.
//
// A call binds by the figures derived here. With simple binding (positional
// parameters only, no defaults, nothing collected), exactly the positional
// count of values by position runs the body at once. Every other form (too
// few or too many values, values by name, a routine that would need defaults
// or collection) fails with a type error naming the qualified name; no
// routine of this program needs more.
rt::Ref<RoutineObject> make_routine(RoutineBody body, rt::Text& name, rt::Text* qualified_name,
                                    const RoutineDescriptor& descriptor, rt::Ref<rt::Object> defaults,
                                    rt::Ref<rt::Table> keyword_defaults, rt::Ref<rt::Table> annotations,
                                    rt::Unit& unit, rt::Text* documentation, rt::Object* const* captured,
                                    std::int64_t captured_count);

struct UnitConstants;

// What each unit hands its once-only preparation, and what it keeps.
struct UnitPreparation {
  const UnitConstants* constants;  // as the unit states them
  std::span<rt::Object*> table;    // the unit's table of constants, filled from the store
  int file_name;                   // index of the file-name constant
  int setup_name;                  // index of the set-up's name constant
  int routine_name;                // index of the routine's name constant
  int local_names;                 // index of the local-names constant, or -1 for none
  std::int32_t routine_first_step;
  std::int32_t parameter_count;
};

struct UnitOnceState {
  bool constants_mark = false;
  bool descriptors_mark = false;
  rt::Text* file_path = nullptr;
  RoutineDescriptor* setup_descriptor = nullptr;
  RoutineDescriptor* routine_descriptor = nullptr;
};

// Prepares the unit's constants once per process (under the constants mark).
void prepare_constants_once(rt::ThreadState& ts, UnitOnceState& state, const UnitPreparation& unit);

// The once-only preparation: nothing when the descriptors mark is set; else
// the constants (if not yet), the file path, the two descriptors, the mark.
// A descriptor that cannot be made reports the error and aborts.
void prepare_unit_once(rt::ThreadState& ts, UnitOnceState& state, const UnitPreparation& unit);

// The definition step: a routine object for the unit's routine, stored in
// the unit table under its name.
void define_routine(rt::Unit& unit, RoutineBody body, rt::Text& name, const RoutineDescriptor& descriptor);

}  // namespace app

namespace app {

// What a unit keeps for the rest of the process.
template <std::size_t Count>
struct UnitState {
  rt::Object* constants[Count] = {};
  UnitOnceState once;
  rt::Held<rt::Unit> unit = nullptr;  // its routines find their names in its table
  FrameSlot cached_frame;             // the routine's
};

// A set-up notes its unit and the unit's table for the unit's routines.
inline void note_unit(rt::Unit*& noted, rt::Unit& unit) {
  rt::take_hold(unit);
  rt::give_up_hold_if_any(std::exchange(noted, &unit));
}

}  // namespace app
