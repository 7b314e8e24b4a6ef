// Making, reusing, entering and leaving frames; attached locals and what a
// frame shows to whoever reads it.
//
// Invariant: every hold a frame keeps (back link, tables, format, attached
// values) is given up exactly once, when its own last hold goes.
#include "frame.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "runtime/memory.h"
#include "runtime/number.h"
#include "runtime/sequence.h"

namespace app {
namespace {

Frame* new_frame(const RoutineDescriptor& descriptor, rt::Unit& unit, std::size_t slots) {
  // `storage` holds one slot already.
  std::size_t bytes = sizeof(Frame) + sizeof(rt::Object*) * (slots > 1 ? slots - 1 : 0);
  auto* f = static_cast<Frame*>(rt::allocate(bytes));
  f->holds = 1;
  f->back_link = nullptr;
  f->step = descriptor.first_step;
  f->state = frame_not_executing;
  f->unit_table = unit.table;
  rt::take_hold(*f->unit_table);
  f->builtin_table = &rt::builtin_table();
  rt::take_hold(*f->builtin_table);
  f->locals_table = nullptr;
  f->descriptor = &descriptor;
  f->previous = nullptr;
  f->storage_size = slots;
  f->locals_format = nullptr;
  // The local storage is left unwritten: only a locals format reads it.
  return f;
}

void give_up_frame_hold(Frame* f) {
  if (f != nullptr && --f->holds == 0) release_holder(*f);
}

// The slots a locals format names.
std::size_t attached_count(const Frame& frame) {
  if (frame.locals_format == nullptr) return 0;
  return std::min(static_cast<std::size_t>(frame.locals_format->length), frame.storage_size);
}

// Gives up the attached values and the format, leaving none set.
void clear_attached(Frame& frame) {
  std::size_t count = attached_count(frame);
  rt::Text* format = std::exchange(frame.locals_format, nullptr);
  for (std::size_t i = 0; i < count; ++i) rt::give_up_hold_if_any(std::exchange(frame.storage[i], nullptr));
  rt::give_up_hold_if_any(format);
}

}  // namespace

void release_holder(Frame& frame) {
  give_up_frame_hold(std::exchange(frame.back_link, nullptr));
  rt::give_up_hold(*frame.unit_table);
  rt::give_up_hold(*frame.builtin_table);
  rt::give_up_hold_if_any(frame.locals_table);
  clear_attached(frame);
  rt::deallocate(&frame);
}

rt::Ref<Frame> make_routine_frame(const RoutineDescriptor& descriptor, rt::Unit& unit, std::size_t slots) {
  return rt::adopt(new_frame(descriptor, unit, slots));
}

rt::Ref<Frame> make_setup_frame(const RoutineDescriptor& descriptor, rt::Unit& unit) {
  Frame* f = new_frame(descriptor, unit, 0);
  f->locals_table = unit.table;
  rt::take_hold(*f->locals_table);
  return rt::adopt(f);
}

Frame& replace_routine_frame(FrameSlot& slot, const RoutineDescriptor& descriptor, rt::Unit& unit,
                             std::size_t slots) {
  // Held elsewhere (a call in progress, a trace entry, an inspector): it
  // lives on with its other holders. Still linked: this releases it.
  give_up_frame_hold(std::exchange(slot.frame, nullptr));
  slot.frame = new_frame(descriptor, unit, slots);
  return *slot.frame;
}

void attach_locals(Frame& frame, rt::Text* format, std::span<rt::Object* const> values) {
  // A frame is attached to once; should it happen again, the older values
  // are given up rather than lost.
  clear_attached(frame);
  if (format == nullptr) {
    rt::Text& empty = rt::intern("");
    rt::take_hold(empty);
    frame.locals_format = &empty;
    return;
  }
  assert(static_cast<std::size_t>(format->length) <= frame.storage_size);
  assert(values.size() == static_cast<std::size_t>(format->length));
  rt::take_hold(*format);
  frame.locals_format = format;
  // Every slot the format names is written: a local not set becomes an
  // explicit empty slot, never unwritten memory.
  std::size_t count = attached_count(frame);
  for (std::size_t i = 0; i < count; ++i) {
    rt::Object* value = i < values.size() ? values[i] : nullptr;
    if (value != nullptr) rt::take_hold(*value);
    frame.storage[i] = value;
  }
}

void drop_cached_frame(FrameSlot& slot, Frame& frame) {
  if (slot.frame != &frame) return;
  slot.frame = nullptr;
  give_up_frame_hold(&frame);
}

rt::Ref<rt::Object> frame_step_number(const Frame& frame) { return rt::make_integer(frame.step); }

rt::Ref<rt::Table> frame_locals(Frame& frame) {
  if (frame.locals_format == nullptr) {
    if (frame.locals_table == nullptr) frame.locals_table = rt::make_table().leak();
    return rt::share(*frame.locals_table);
  }
  rt::Ref<rt::Table> table = rt::make_table();
  const rt::Sequence& names = *frame.descriptor->local_names;
  std::size_t count = std::min(attached_count(frame), static_cast<std::size_t>(names.size));
  for (std::size_t i = 0; i < count; ++i) {
    if (frame.storage[i] != nullptr) rt::store(*table, *names.items[i], *frame.storage[i]);
  }
  return table;
}

}  // namespace app
