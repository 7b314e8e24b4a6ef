// Frames: the record in which a routine call or a unit set-up runs.
//
// Invariants: a frame that is not current has no back link and no previous
// frame; a frame with attached locals is never used for another call (the
// error exit that attaches them also empties the cached-frame slot); the
// local storage has at least as many slots as the locals format has letters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "routine.h"
#include "runtime/object.h"
#include "runtime/table.h"
#include "runtime/text.h"
#include "runtime/thread.h"
#include "runtime/unit.h"

namespace app {

struct Frame {
  intptr_t holds;
  Frame* back_link;  // held: the previous frame while this one is current
  std::int32_t step;
  std::int32_t state;  // 0 executing, -1 not executing
  rt::Table* unit_table;     // held
  rt::Table* builtin_table;  // held
  rt::Table* locals_table;   // held, or null
  const RoutineDescriptor* descriptor;  // no hold: descriptors live until the process ends
  Frame* previous;                      // no hold
  std::size_t storage_size;
  rt::Text* locals_format;  // held, or null
  rt::Object* storage[1];   // `storage_size` slots (at least one), read only through the format
};

inline constexpr std::int32_t frame_executing = 0;
inline constexpr std::int32_t frame_not_executing = -1;

void release_holder(Frame& frame);
inline void take_hold(Frame& frame) { ++frame.holds; }

// A new routine frame with one hold, not current, with no locals table.
rt::Ref<Frame> make_routine_frame(const RoutineDescriptor& descriptor, rt::Unit& unit, std::size_t slots);
// A new set-up frame with one hold, not current, whose locals table is the
// unit table itself.
rt::Ref<Frame> make_setup_frame(const RoutineDescriptor& descriptor, rt::Unit& unit);

// The frame a call runs in: the slot's frame when nobody else holds it and it
// has no back link, else a new frame that replaces it in the slot.
Frame& take_routine_frame(FrameSlot& slot, const RoutineDescriptor& descriptor, rt::Unit& unit,
                          std::size_t slots);

// Makes `frame` current; it remembers the frame that was current before.
void enter_frame(rt::ThreadState& ts, Frame& frame);
// Makes the previous frame current again and gives up the thread's hold.
void leave_frame(rt::ThreadState& ts);

// Right before an operation calls out of the frame.
inline void record_step(Frame& frame, std::int32_t step) { frame.step = step; }

// Stores the locals format and the values in format order (null: unset).
// `format` null stores the empty text and nothing else.
void attach_locals(Frame& frame, rt::Text* format, std::span<rt::Object* const> values);

// Empties the slot if it names `frame`.
void drop_cached_frame(FrameSlot& slot, Frame& frame);

rt::Ref<rt::Object> frame_step_number(const Frame& frame);
// A table from local names to values: a new one per request when locals are
// attached; else the frame's own locals table (made empty on first request
// for a routine frame; the unit table for a set-up frame).
rt::Ref<rt::Table> frame_locals(Frame& frame);

}  // namespace app
