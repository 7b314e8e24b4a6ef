// Trace entries and their release, the error exits, chaining to the handled
// error, and the error printer.
//
// Invariant: every hold an entry keeps (its link, its frame) is given up
// exactly once, when the entry's own last hold goes; a trace of any length is
// released without recursion.
#include "trace.h"

#include <cassert>
#include <utility>

#include "runtime/call.h"
#include "runtime/memory.h"
#include "runtime/process.h"
#include "runtime/text.h"

namespace app {
namespace {

constinit std::uint64_t entries_made = 0;
constinit std::uint64_t reports_written = 0;

void give_up_frame(Frame& frame) {
  if (--frame.holds == 0) release_holder(frame);
}

// Gives back one entry whose last hold is gone, then walks down its links for
// as long as each link's last hold goes with it.
void release_entry(rt::Object& o) {
  auto* entry = &static_cast<TraceEntry&>(o);
  while (entry != nullptr) {
    TraceEntry* link = entry->link;
    Frame* frame = entry->frame;
    rt::deallocate(entry);
    give_up_frame(*frame);
    entry = link != nullptr && --link->holds == 0 ? link : nullptr;
  }
}

// The error exits take the error before anything else. A callee that gave no
// result and left no error has broken its contract; the exit makes that
// fault the error it carries outward, so the state it puts back always has a
// kind and the trace of the fault survives to the report.
void make_sound(rt::ErrorState& held) {
  if (held.kind != nullptr) return;
  rt::Ref<rt::ErrorValue> value =
      rt::make_error_value(rt::errors().runtime, "a call returned no result and no error");
  held.kind = &rt::errors().runtime;
  rt::give_up_hold_if_any(std::exchange(held.value, value.leak()));
}

const char* kind_name(const rt::Object& kind) {
  return rt::is<rt::ErrorKind>(kind) ? static_cast<const rt::ErrorKind&>(kind).name : kind.kind->name;
}

}  // namespace

const rt::Kind TraceEntry::kind = {.name = "trace entry", .release = release_entry};

rt::Ref<TraceEntry> make_trace_entry(Frame& frame, std::int32_t step) {
  auto* entry = static_cast<TraceEntry*>(rt::allocate(sizeof(TraceEntry)));
  rt::init_header(*entry, TraceEntry::kind);
  entry->link = nullptr;
  take_hold(frame);
  entry->frame = &frame;
  entry->step = step;
  ++entries_made;
  return rt::adopt(entry);
}

void add_trace_entry(rt::ErrorState& held, Frame& frame, std::int32_t step) {
  rt::Object* newest = held.trace;
  if (newest != nullptr && rt::is<TraceEntry>(*newest) && rt::as<TraceEntry>(*newest).frame == &frame) return;
  TraceEntry* entry = make_trace_entry(frame, step).leak();
  if (newest != nullptr && rt::is<TraceEntry>(*newest)) {
    entry->link = &rt::as<TraceEntry>(*newest);  // takes over the held error's hold
  } else {
    // Only trace entries stand in a trace slot; anything else is let go of
    // rather than linked as if it were one.
    rt::give_up_hold_if_any(newest);
  }
  held.trace = entry;
}

void chain_handled_error(rt::ThreadState& ts, rt::ErrorValue& value) {
  rt::Object* handled = ts.handled_error;
  if (handled == nullptr || handled == &rt::nothing() || handled == &value) return;
  // Follow the contexts from the handled error. `slow` follows at half speed,
  // so a loop that does not pass through `value` is met (walker == slow)
  // after the walker has been round it once: had `value` been on the loop,
  // the walk would have met it first.
  rt::Object* walker = handled;
  rt::Object* slow = handled;
  for (bool advance_slow = false; rt::is<rt::ErrorValue>(*walker);) {
    auto& current = rt::as<rt::ErrorValue>(*walker);
    rt::Object* context = current.context;
    if (context == nullptr) break;
    if (context == &value) {
      // The caller holds `value`, so this is never its last hold.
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
  assert(ts.current_frame == &frame && "an error exit leaves its own frame");
  make_sound(held);
  // The entry's hold keeps the frame alive once the slot and the thread let go.
  add_trace_entry(held, frame, step);
  attach_locals(frame, locals_format, locals);
  drop_cached_frame(slot, frame);
  leave_frame(ts);
}

std::nullptr_t setup_error_exit(rt::ThreadState& ts, Frame& frame, std::int32_t step) {
  rt::ErrorState held = rt::take_error(ts);
  return setup_error_exit(ts, held, frame, step);
}

std::nullptr_t setup_error_exit(rt::ThreadState& ts, rt::ErrorState& held, Frame& frame, std::int32_t step) {
  assert(ts.current_frame == &frame && "an error exit leaves its own frame");
  make_sound(held);
  add_trace_entry(held, frame, step);
  leave_frame(ts);
  return finish_error_exit(ts, held);
}

std::nullptr_t finish_error_exit(rt::ThreadState& ts, rt::ErrorState& held) {
  rt::put_error_back(ts, std::exchange(held, rt::ErrorState{}));
  return nullptr;
}

void write_error_report(rt::ThreadState& ts) {
  ++reports_written;
  const rt::ErrorState& error = ts.error;
  if (error.kind == nullptr) return;
  rt::TextBuilder report;
  if (error.trace != nullptr) report.append("error trace, newest entry first:\n");
  for (rt::Object* o = error.trace; o != nullptr && rt::is<TraceEntry>(*o); o = rt::as<TraceEntry>(*o).link) {
    const TraceEntry& entry = rt::as<TraceEntry>(*o);
    const RoutineDescriptor* d = entry.frame->descriptor;
    report.append("  ");
    report.append(d != nullptr ? d->name->view() : "(unnamed code)");
    report.append(" in ");
    report.append(d != nullptr ? d->file_path->view() : "(unknown file)");
    report.append(", step ");
    report.append_decimal(entry.step);
    report.append('\n');
  }
  report.append(kind_name(*error.kind));
  if (error.value != nullptr) {
    report.append(": ");
    report.append_value(*error.value);
  }
  report.append('\n');
  // A report that cannot be written changes nothing: the status still says it.
  (void)rt::write_best_effort(2, report.view());
}

[[noreturn]] void end_on_the_spot(rt::ThreadState& ts) {
  if (rt::error_pending(ts)) write_error_report(ts);
  rt::exit_process(1);
}

std::uint64_t trace_entries_made() { return entries_made; }
std::uint64_t error_reports_written() { return reports_written; }

}  // namespace app
