// Arrived signals, queued calls, asynchronous errors and the global run lock:
// the work a running routine offers to do at its between-pass checks.
#pragma once

#include "runtime/error.h"
#include "runtime/object.h"

namespace rt {

// Turns the terminal's interrupt into a pending signal (installed once).
void install_interrupt_handler();
// What the interrupt handler does: notes the arrival (async-signal-safe).
void note_interrupt();

using QueuedCall = Status (*)(ThreadState& ts, void* argument);
// Queues a call for the thread to make at its next handling of pending work.
void queue_call(QueuedCall fn, void* argument);

// Handles arrived signals only: an interrupt raises the interrupt error.
Status handle_signals(ThreadState& ts);
// Handles arrived signals, then queued calls. A queued call may fail with no
// error set; the result is then failed with the error state empty.
Status handle_pending_calls(ThreadState& ts);

// Posts an asynchronous error to the thread.
void post_async_error(ThreadState& ts, ErrorKind& kind);

// The global run lock. The thread that runs routines holds it; another
// thread asks for it with `acquire` and gets it at the next between-pass
// check, which hands it over and then waits to hold it again.
void acquire_run_lock();
void release_run_lock();

// The between-pass checks, in this order: arrived signals and queued calls;
// the hand-over of the run lock to a thread that asked; a posted
// asynchronous error, which becomes the thread's error. Fails when one of
// them leaves an error pending.
Status between_pass_checks(ThreadState& ts);

}  // namespace rt
