#include "frame.h"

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

}  // namespace

void release_holder(Frame& frame) {
  give_up_frame_hold(std::exchange(frame.back_link, nullptr));
  rt::give_up_hold(*frame.unit_table);
  rt::give_up_hold(*frame.builtin_table);
  rt::give_up_hold_if_any(frame.locals_table);
  if (rt::Text* format = std::exchange(frame.locals_format, nullptr)) {
    for (std::int64_t i = 0; i < format->length; ++i) rt::give_up_hold_if_any(frame.storage[i]);
    rt::give_up_hold(*format);
  }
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

Frame& take_routine_frame(FrameSlot& slot, const RoutineDescriptor& descriptor, rt::Unit& unit,
                          std::size_t slots) {
  if (Frame* cached = slot.frame) {
    if (cached->holds == 1 && cached->back_link == nullptr) return *cached;
    // Held elsewhere (a call in progress, a trace entry, an inspector) or
    // still linked: the slot lets go and a new frame takes its place.
    slot.frame = nullptr;
    give_up_frame_hold(cached);
  }
  slot.frame = new_frame(descriptor, unit, slots);
  return *slot.frame;
}

void enter_frame(rt::ThreadState& ts, Frame& frame) {
  Frame* previous = ts.current_frame;
  frame.previous = previous;
  ts.current_frame = &frame;
  // Frames made here can always be held.
  if (previous != nullptr) {
    take_hold(*previous);
    frame.back_link = previous;
  }
  take_hold(frame);
  frame.state = frame_executing;
}

void leave_frame(rt::ThreadState& ts) {
  Frame* frame = ts.current_frame;
  assert(frame != nullptr);
  ts.current_frame = frame->previous;
  frame->state = frame_not_executing;
  give_up_frame_hold(std::exchange(frame->back_link, nullptr));
  frame->previous = nullptr;
  give_up_frame_hold(frame);
}

void attach_locals(Frame& frame, rt::Text* format, std::span<rt::Object* const> values) {
  if (format == nullptr) {
    rt::Text& empty = rt::intern("");
    rt::take_hold(empty);
    rt::give_up_hold_if_any(std::exchange(frame.locals_format, &empty));
    return;
  }
  assert(static_cast<std::size_t>(format->length) <= frame.storage_size);
  assert(values.size() == static_cast<std::size_t>(format->length));
  rt::take_hold(*format);
  rt::give_up_hold_if_any(std::exchange(frame.locals_format, format));
  // Every slot the format names is written: unset locals become explicit
  // empty slots, never unwritten memory.
  for (std::size_t i = 0; i < values.size(); ++i) {
    rt::Object* value = values[i];
    if (value != nullptr) rt::take_hold(*value);
    frame.storage[i] = value;
  }
}

void drop_cached_frame(FrameSlot& slot, Frame& frame) {
  if (slot.frame == &frame) {
    slot.frame = nullptr;
    give_up_frame_hold(&frame);
  }
}

rt::Ref<rt::Object> frame_step_number(const Frame& frame) { return rt::make_integer(frame.step); }

rt::Ref<rt::Table> frame_locals(Frame& frame) {
  if (frame.locals_format == nullptr) {
    if (frame.locals_table == nullptr) frame.locals_table = rt::make_table().leak();
    return rt::share(*frame.locals_table);
  }
  rt::Ref<rt::Table> table = rt::make_table();
  rt::Sequence& names = *frame.descriptor->local_names;
  for (std::int64_t i = 0; i < frame.locals_format->length && i < names.size; ++i) {
    if (frame.storage[i] != nullptr) rt::store(*table, *names.items[i], *frame.storage[i]);
  }
  return table;
}

}  // namespace app
