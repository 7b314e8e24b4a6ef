// Frames: the record in which a routine call or a unit set-up runs, the
// cached-frame slot of each routine, and the chain of current frames that
// the thread state names.
//
// Invariants: a frame that is not current has no back link and no previous
// frame; a frame with attached locals is never used for another call (the
// error exit that attaches them also empties the cached-frame slot); the
// local storage has at least as many slots as the locals format has letters.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "routine.h"
#include "runtime/object.h"
#include "runtime/table.h"
#include "runtime/text.h"
#include "runtime/thread.h"
#include "runtime/trailing.h"
#include "runtime/unit.h"

namespace app {

// The fields keep this order; `storage` is a trailing array of
// `storage_size` slots (memory for at least one is always there).
struct Frame : rt::FrameRecord {
  rt::Held<Frame> back_link;  // the previous frame while this one is current, when it could be linked
  std::int32_t step;
  std::int32_t state;  // frame_executing or frame_not_executing
  rt::Held<rt::Table> unit_table;
  rt::Held<rt::Table> builtin_table;
  rt::Held<rt::Table> locals_table;     // or null
  const RoutineDescriptor* descriptor;  // no hold: descriptors live until the process ends
  Frame* previous;                      // no hold
  std::size_t storage_size;
  rt::Held<rt::Text> locals_format;   // or null; the empty text for a routine without locals
  rt::Trailing<rt::Object*> storage;  // each a held value or null; read only through the format
};

inline constexpr std::int32_t frame_executing = 0;
inline constexpr std::int32_t frame_not_executing = -1;

// Gives back everything the frame holds and its memory; called at the last hold.
void release_holder(Frame& frame);
inline void take_hold(Frame& frame) { ++frame.holds; }
inline void give_up_hold(Frame& frame) {
  if (--frame.holds == 0) release_holder(frame);
}

// A new routine frame with one hold, not current, with no locals table.
rt::Ref<Frame> make_routine_frame(const RoutineDescriptor& descriptor, rt::Unit& unit, std::size_t slots);
// A new set-up frame with one hold, not current, no local storage, whose
// locals table is the unit table itself.
rt::Ref<Frame> make_setup_frame(const RoutineDescriptor& descriptor, rt::Unit& unit);

// A new routine frame in the slot, in place of the frame it named (if any).
Frame& replace_routine_frame(FrameSlot& slot, const RoutineDescriptor& descriptor, rt::Unit& unit,
                             std::size_t slots);

// The frame a call runs in: the slot's frame when only the slot holds it and
// it has no back link; else a new frame, which replaces it in the slot. The
// frame is borrowed from the slot; entering it takes the thread's hold.
inline Frame& take_routine_frame(FrameSlot& slot, const RoutineDescriptor& descriptor, rt::Unit& unit,
                                 std::size_t slots) {
  // Free: nothing is reset, so the frame shows the last step recorded until
  // the call records its first.
  Frame* cached = slot.frame;
  if (cached != nullptr && cached->holds == 1 && cached->back_link == nullptr) return *cached;
  return replace_routine_frame(slot, descriptor, unit, slots);
}

// Whether `frame`, current when another frame is entered, may be linked by
// that frame's back link. A frame says so through its own fields: it has
// begun its first operation once its state is executing, and it can be held
// while its hold count is positive (a record that other code keeps alive by
// means of its own shows 0). Code outside this machinery that makes a frame
// current marks it executing when its first operation begins. A frame made
// here is current only through `enter_frame`, which holds it and marks it
// executing before anything runs in it, so it always passes.
inline bool can_be_linked(const Frame& frame) { return frame.state == frame_executing && frame.holds > 0; }

// The thread's current frame: every frame the thread is given is one of these.
inline Frame* current_frame(const rt::ThreadState& ts) { return static_cast<Frame*>(ts.current_frame); }

// Makes `frame` current; it remembers the frame that was current before and
// links it when it can be linked.
inline void enter_frame(rt::ThreadState& ts, Frame& frame) {
  Frame* previous = current_frame(ts);
  frame.previous = previous;
  ts.current_frame = &frame;
  if (previous != nullptr && can_be_linked(*previous)) {
    take_hold(*previous);
    frame.back_link = previous;
  }
  take_hold(frame);
  frame.state = frame_executing;
}

// Makes the previous frame current again, clears the back link and the
// previous frame, and gives up the thread's hold.
inline void leave_frame(rt::ThreadState& ts) {
  Frame* frame = current_frame(ts);
  assert(frame != nullptr);
  ts.current_frame = frame->previous;
  frame->state = frame_not_executing;
  if (Frame* link = std::exchange(frame->back_link, nullptr)) give_up_hold(*link);
  frame->previous = nullptr;
  give_up_hold(*frame);
}

// Right before an operation calls out of the frame; nothing else changes.
inline void record_step(Frame& frame, std::int32_t step) { frame.step = step; }

// Stores the locals format and the values in format order (null: not set);
// every slot the format names is written. `format` null stores the empty
// text and nothing else.
void attach_locals(Frame& frame, rt::Text* format, std::span<rt::Object* const> values);

// Empties the slot if it names `frame`; otherwise does nothing.
void drop_cached_frame(FrameSlot& slot, Frame& frame);

// The step-number field as an Integer.
rt::Ref<rt::Object> frame_step_number(const Frame& frame);
// A table from local names to values: a new one per request when a locals
// format is set (locals not set are left out); else the frame's own locals
// table (made empty on first request for a routine frame; the unit table for
// a set-up frame).
rt::Ref<rt::Table> frame_locals(Frame& frame);

}  // namespace app
