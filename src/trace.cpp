#include "trace.h"

#include "runtime/call.h"
#include "runtime/memory.h"
#include "runtime/process.h"
#include "runtime/text.h"

namespace app {
namespace {

void release_entry(rt::Object& o) {
  auto& entry = static_cast<TraceEntry&>(o);
  TraceEntry* link = entry.link;
  Frame* frame = entry.frame;
  rt::deallocate(&entry);
  if (--frame->holds == 0) release_holder(*frame);
  // An old, long trace gives up its links one at a time, not by recursion.
  while (link != nullptr && --link->holds == 0) {
    TraceEntry* next = link->link;
    Frame* f = link->frame;
    rt::deallocate(link);
    if (--f->holds == 0) release_holder(*f);
    link = next;
  }
}

}  // namespace

const rt::Kind TraceEntry::kind = {.name = "trace entry", .base = nullptr, .release = release_entry,
                                   .add = nullptr, .add_in_place = nullptr, .next = nullptr,
                                   .write_text = nullptr, .get_field = nullptr, .set_field = nullptr,
                                   .call = nullptr};

rt::Ref<TraceEntry> make_trace_entry(Frame& frame, std::int32_t step) {
  auto* entry = static_cast<TraceEntry*>(rt::allocate(sizeof(TraceEntry)));
  rt::init_header(*entry, TraceEntry::kind);
  entry->link = nullptr;
  take_hold(frame);
  entry->frame = &frame;
  entry->step = step;
  return rt::adopt(entry);
}

void add_trace_entry(rt::ErrorState& held, Frame& frame, std::int32_t step) {
  rt::Object* newest = held.trace;
  if (newest != nullptr && rt::is<TraceEntry>(*newest) && rt::as<TraceEntry>(*newest).frame == &frame) return;
  TraceEntry* entry = make_trace_entry(frame, step).leak();
  // The new entry's link takes over the held error's hold on the old newest.
  entry->link = newest != nullptr && rt::is<TraceEntry>(*newest) ? &rt::as<TraceEntry>(*newest) : nullptr;
  if (newest != nullptr && entry->link == nullptr) rt::give_up_hold(*newest);
  held.trace = entry;
}

void chain_handled_error(rt::ThreadState& ts, rt::ErrorValue& value) {
  rt::Object* handled = ts.handled_error;
  if (handled == nullptr || handled == &rt::nothing() || handled == &value) return;
  // Follow the contexts; a second pointer at half speed detects a loop that
  // does not pass through `value`, where the walk stops.
  rt::Object* walker = handled;
  rt::Object* slow = handled;
  for (bool advance_slow = false;;) {
    if (!rt::is<rt::ErrorValue>(*walker)) break;
    auto& current = rt::as<rt::ErrorValue>(*walker);
    rt::Object* context = current.context;
    if (context == nullptr) break;
    if (context == &value) {
      current.context = nullptr;
      rt::give_up_hold(value);
      break;
    }
    walker = context;
    if (advance_slow) slow = rt::as<rt::ErrorValue>(*slow).context;
    advance_slow = !advance_slow;
    if (walker == slow) break;
  }
  rt::take_hold(*handled);
  rt::give_up_hold_if_any(std::exchange(value.context, handled));
}

rt::ErrorState make_held_error(rt::ThreadState& ts, rt::ErrorKind& kind, std::string_view message) {
  rt::Ref<rt::ErrorValue> value = rt::make_error_value(kind, message);
  chain_handled_error(ts, *value);
  return rt::ErrorState{&kind, value.leak(), nullptr};
}

void routine_error_exit(rt::ThreadState& ts, rt::ErrorState& held, Frame& frame, FrameSlot& slot,
                        std::int32_t step, rt::Text* locals_format, std::span<rt::Object* const> locals) {
  add_trace_entry(held, frame, step);
  attach_locals(frame, locals_format, locals);
  drop_cached_frame(slot, frame);
  leave_frame(ts);
}

std::nullptr_t setup_error_exit(rt::ThreadState& ts, Frame& frame, std::int32_t step) {
  rt::ErrorState held = rt::take_error(ts);
  add_trace_entry(held, frame, step);
  leave_frame(ts);
  return finish_error_exit(ts, held);
}

std::nullptr_t finish_error_exit(rt::ThreadState& ts, rt::ErrorState& held) {
  rt::put_error_back(ts, std::exchange(held, rt::ErrorState{}));
  return nullptr;
}

void write_error_report(rt::ThreadState& ts) {
  rt::TextBuilder report;
  const rt::ErrorState& error = ts.error;
  if (error.kind == nullptr) return;
  if (error.trace != nullptr) report.append("error report, newest step first:\n");
  for (rt::Object* o = error.trace; o != nullptr && rt::is<TraceEntry>(*o); o = rt::as<TraceEntry>(*o).link) {
    const TraceEntry& entry = rt::as<TraceEntry>(*o);
    const RoutineDescriptor& d = *entry.frame->descriptor;
    report.append("  ");
    report.append(d.name->view());
    report.append(" in ");
    report.append(d.file_path->view());
    report.append(", step ");
    report.append_decimal(entry.step);
    report.append('\n');
  }
  report.append_value(*error.kind);
  if (error.value != nullptr) {
    report.append(": ");
    report.append_value(*error.value);
  }
  report.append('\n');
  rt::write_best_effort(2, report.view());
}

[[noreturn]] void end_on_the_spot(rt::ThreadState& ts) {
  if (rt::error_pending(ts)) write_error_report(ts);
  rt::exit_process(1);
}

}  // namespace app
