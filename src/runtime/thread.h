// The state of the running thread: its error state, the handled error, the
// current frame and the slot for an asynchronous error posted to it.
//
// Invariant: the three error slots are all empty (no error) or the kind slot
// is set; value and trace may be empty beside a set kind.
#pragma once

#include "runtime/error.h"
#include "runtime/object.h"

namespace rt {

// The head of a frame record. The thread keeps its current frame, and the
// runtime knows nothing else of frames: the code that makes them begins its
// own frame type with this and holds them through the count.
struct FrameRecord {
  intptr_t holds;
};

struct ErrorState {
  Held<Object> kind = nullptr;
  Held<Object> value = nullptr;
  Held<Object> trace = nullptr;  // the newest trace entry
};

struct ThreadState {
  ErrorState error;
  Held<Object> handled_error = nullptr;  // or null
  FrameRecord* current_frame = nullptr;
  // Set by `post_async_error` (from any thread) and taken in by the
  // between-pass checks; both reach it atomically, so touch it through them.
  ErrorKind* posted_async_error = nullptr;
};

// The process's one thread.
ThreadState& main_thread();

inline bool error_pending(const ThreadState& ts) { return ts.error.kind != nullptr; }

// The pending error's kind is `kind` or derives from it.
bool error_is(const ThreadState& ts, const ErrorKind& kind);

// Moves the error state out, leaving it empty; the holds move along.
ErrorState take_error(ThreadState& ts);
// Stores `e` as the error state, taking over its holds, then gives up the old
// kind, value and trace, in that order, each only if present.
void put_error_back(ThreadState& ts, ErrorState e);
// Empties the error state, giving up what it held.
void clear_error(ThreadState& ts);

// The pending error's message, or an empty view.
std::string_view pending_message(const ThreadState& ts);

}  // namespace rt
