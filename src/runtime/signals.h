// Arrived signals, queued calls, asynchronous errors and the global run lock:
// the work a running routine lets be done at its between-pass checks.
//
// Invariant: a bit of the pending-work word is set whenever its kind of work
// is waiting (an interrupt arrived, a call queued, a thread asking for the run
// lock), so a check that finds the word 0 and the thread's posted-error slot
// empty may skip all of it. Setters set the bit after the work is in place; a
// bit is cleared only under the lock that guards its work (the interrupt bit
// by an atomic exchange), so no arrival is lost between a test and a clear.
#pragma once

#include <atomic>

#include "runtime/error.h"
#include "runtime/object.h"
#include "runtime/thread.h"

namespace rt {

// The process's signal dispositions, set once at start: the interrupt
// handler below, and SIGPIPE and SIGXFSZ ignored, since their default action
// would end the run in the middle of a write; ignored, the write fails with
// its error and the run reports it.
void install_signal_handling();
// Turns the terminal's interrupt into an arrived signal. Installed without
// restarting interrupted system calls, so a blocked write returns to have the
// interrupt handled. An interrupt that was ignored before (a background job,
// `nohup`) stays ignored, and so does another handler's.
void install_interrupt_handler();
// What the interrupt handler does: notes the arrival (async-signal-safe).
void note_interrupt();
// True when an interrupt has arrived since the last take; it is taken. For
// code that ends its work at an interrupt without raising the error.
bool take_interrupt();

// A call made for another party at a between-pass check. It may fail with an
// error pending, or fail with none pending, which the checks pass over.
using QueuedCall = Status (*)(ThreadState& ts, void* argument);
// Queues a call from any thread (not from a signal handler). False when the
// queue is full; the call is then not queued.
[[nodiscard]] bool queue_call(QueuedCall fn, void* argument);

// Handles arrived signals only: an interrupt raises the interrupt error.
Status handle_signals(ThreadState& ts);
// Handles arrived signals, then the calls that were queued when the handling
// began (a call that queues another leaves it for the next handling). Stops
// at the first failure; the calls behind it stay queued. A call that returns
// ok but leaves an error pending counts as failing with that error.
Status handle_pending_calls(ThreadState& ts);

// Posts an asynchronous error to the thread, from any thread; a later post
// replaces an earlier one not yet taken in. Error kinds are immortal, so the
// slot names one without a hold.
void post_async_error(ThreadState& ts, ErrorKind& kind);

// The global run lock. The thread that runs routines holds it; another
// thread asks for it with `acquire_run_lock` and gets it at the next
// between-pass check, which hands it over and waits to hold it again.
void acquire_run_lock();
void release_run_lock();
// True while some thread waits in `acquire_run_lock`.
bool run_lock_asked();

namespace detail {

// One bit per kind of waiting work (see signals.cpp); 0 when none waits.
extern constinit std::atomic<unsigned> pending_work;
// The checks once the quick look found something waiting.
Status run_between_pass_checks(ThreadState& ts);

}  // namespace detail

// The between-pass checks, in this order:
//  1. arrived signals, then queued calls; a failure stops here only when it
//     leaves an error pending;
//  2. the hand-over of the run lock to the threads that asked for it;
//  3. a posted asynchronous error, taken off the thread and made its error
//     (kind only, no value, no trace), replacing any error state there was.
// Fails when 1 or 3 leaves an error pending.
//
// The quick look reads the word and the slot relaxed: a setter publishes its
// work before its bit, and the checks proper read both again with the order
// they need, so a bit seen late is only taken at the next check.
inline Status between_pass_checks(ThreadState& ts) {
  if (detail::pending_work.load(std::memory_order_relaxed) == 0 &&
      std::atomic_ref(ts.posted_async_error).load(std::memory_order_relaxed) == nullptr) {
    return Status::ok;
  }
  return detail::run_between_pass_checks(ts);
}

}  // namespace rt
