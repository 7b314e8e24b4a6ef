// The error trace: trace entries, the error exit shared by every routine and
// set-up, chaining to the handled error, and the error report.
//
// One place appends trace entries: the error exit, as the error travels
// outward. The newest entry names the routine or set-up the error has
// reached; each links to the one added before it.
#pragma once

#include <cstdint>

#include "frame.h"
#include "runtime/error.h"
#include "runtime/object.h"
#include "runtime/thread.h"

namespace app {

struct TraceEntry : rt::Object {
  static const rt::Kind kind;
  TraceEntry* link;  // held, or null in the oldest entry
  Frame* frame;      // held
  std::int32_t step;
};

// A new entry with no link, a hold on `frame`, and `step`.
rt::Ref<TraceEntry> make_trace_entry(Frame& frame, std::int32_t step);

// Puts this frame's entry in front of the held error's trace, unless the
// newest entry already names this frame (it then keeps its step).
void add_trace_entry(rt::ErrorState& held, Frame& frame, std::int32_t step);

// Gives `value` the thread's handled error as its context, first cutting a
// link in the handled error's chain of contexts that leads back to `value`.
// A loop that does not pass through `value` stops the walk, cutting nothing.
void chain_handled_error(rt::ThreadState& ts, rt::ErrorValue& value);

// A held error made on the spot: kind, a new value with `message` chained
// to the handled error, empty trace. The thread's error state is untouched.
rt::ErrorState make_held_error(rt::ThreadState& ts, rt::ErrorKind& kind, std::string_view message);

// The error exit of a routine, steps up to leaving its frame: the trace
// entry, the locals attached, the cached frame dropped, the frame left.
// The routine then gives up its own values and calls `finish_error_exit`.
void routine_error_exit(rt::ThreadState& ts, rt::ErrorState& held, Frame& frame, FrameSlot& slot,
                        std::int32_t step, rt::Text* locals_format, std::span<rt::Object* const> locals);
// The error exit of a unit set-up: the error taken, the trace entry, the
// frame left, the error put back. Returns null for the set-up to return.
std::nullptr_t setup_error_exit(rt::ThreadState& ts, Frame& frame, std::int32_t step);
// Puts the held error back and returns null.
std::nullptr_t finish_error_exit(rt::ThreadState& ts, rt::ErrorState& held);

// Writes the error report for the thread's error state on standard error:
// one line per trace entry, newest first, then the kind and message.
void write_error_report(rt::ThreadState& ts);

// Ends the process on the spot with status 1: the report only when an error
// is pending; no trace entry, no error exit.
[[noreturn]] void end_on_the_spot(rt::ThreadState& ts);

}  // namespace app
