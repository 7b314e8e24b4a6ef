// The error trace: trace entries, the error exit shared by every routine and
// set-up, chaining to the handled error, the error report, and the end of the
// process on the spot.
//
// Invariants: trace entries are added in one place, the error exit, as the
// error travels outward; the newest entry names the routine or set-up that
// the error has reached, each links (with a hold) to the entry added before
// it, and no two neighbouring entries name the same frame. While an error
// exit runs, the error lives in the routine's held error and the thread's
// error state is empty; the exit puts it back, with a kind, before it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "frame.h"
#include "runtime/error.h"
#include "runtime/object.h"
#include "runtime/thread.h"

namespace app {

struct TraceEntry : rt::Object {
  static const rt::Kind kind;
  rt::Held<TraceEntry> link;  // or null in the oldest entry
  rt::Held<Frame> frame;      // keeps the frame, its locals and its descriptor's name and path for the report
  std::int32_t step;
};

// A new entry with no link, a hold on `frame`, and `step`.
rt::Ref<TraceEntry> make_trace_entry(Frame& frame, std::int32_t step);

// Puts this frame's entry in front of the held error's trace; its link takes
// over the held error's hold on the entry that was newest. When the newest
// entry already names this frame nothing is added, and it keeps its step.
void add_trace_entry(rt::ErrorState& held, Frame& frame, std::int32_t step);

// Gives `value` the thread's handled error as its context, first cutting the
// context link in the handled error's chain that leads to `value`, so the
// chain never loops back to it. Nothing happens when there is no handled
// error, or it is the nothing value or `value` itself. A loop in the chain
// that does not pass through `value` stops the walk, cutting nothing.
void chain_handled_error(rt::ThreadState& ts, rt::ErrorValue& value);

// A held error made on the spot: `kind`, a new value with `message` chained
// to the handled error, an empty trace. The thread's error state is untouched.
rt::ErrorState make_held_error(rt::ThreadState& ts, rt::ErrorKind& kind, std::string_view message);

// The error exit of a routine, from its trace entry to leaving its frame:
// the entry added, the locals attached, the cached frame dropped, the frame
// (the current one) left. The routine has taken the error into `held` first
// and given up what its failing step held; afterwards it gives up its own
// values and calls `finish_error_exit`.
void routine_error_exit(rt::ThreadState& ts, rt::ErrorState& held, Frame& frame, FrameSlot& slot,
                        std::int32_t step, rt::Text* locals_format, std::span<rt::Object* const> locals);
// The whole error exit of a unit set-up whose frame is current: the error
// taken, the trace entry added, the frame left, the error put back. Returns
// null for the set-up to return.
std::nullptr_t setup_error_exit(rt::ThreadState& ts, Frame& frame, std::int32_t step);
// The same for an error the set-up has taken into `held` already, so that it
// could give up what it held before.
std::nullptr_t setup_error_exit(rt::ThreadState& ts, rt::ErrorState& held, Frame& frame, std::int32_t step);
// Puts the held error back (it is empty afterwards) and returns null.
std::nullptr_t finish_error_exit(rt::ThreadState& ts, rt::ErrorState& held);

// The error printer: writes the error report for the thread's error state on
// standard error, best effort, and keeps nothing of the error for later. One
// line per trace entry, newest first, naming the routine or set-up (its
// descriptor's name), its file path and the step; then the kind and message.
// Writes nothing when no error is pending.
void write_error_report(rt::ThreadState& ts);

// Ends the process on the spot with status 1, writing the report only when
// an error is pending; no trace entry is added and no error exit runs.
[[noreturn]] void end_on_the_spot(rt::ThreadState& ts);

// Counts, for whoever checks that a good run does none of this work: trace
// entries made, and calls of the error printer, since the process started.
std::uint64_t trace_entries_made();
std::uint64_t error_reports_written();

}  // namespace app
