#include "runtime/signals.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "runtime/thread.h"

namespace rt {
namespace {

// One word tells the between-pass checks whether there is anything to do at
// all, so the common case costs a single load.
constinit std::atomic<bool> work_pending{false};
constinit std::atomic<bool> interrupt_arrived{false};

constexpr int queue_capacity = 32;
struct QueuedEntry {
  QueuedCall fn;
  void* argument;
};
constinit QueuedEntry queue[queue_capacity] = {};
constinit int queued = 0;

// The run lock: `held` says whether some thread runs routines; `asked`
// counts threads waiting for it.
struct RunLock {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  int asked = 0;
};
RunLock& run_lock() {
  static RunLock lock;
  return lock;
}
constinit std::atomic<bool> lock_asked{false};

void on_interrupt(int) { note_interrupt(); }

void refresh_pending() {
  work_pending.store(interrupt_arrived.load() || queued > 0 || lock_asked.load());
}

}  // namespace

void install_interrupt_handler() {
  struct sigaction action = {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked write returns to handle it
  sigaction(SIGINT, &action, nullptr);
}

void note_interrupt() {
  interrupt_arrived.store(true);
  work_pending.store(true);
}

void queue_call(QueuedCall fn, void* argument) {
  if (queued < queue_capacity) queue[queued++] = {fn, argument};
  work_pending.store(true);
}

Status handle_signals(ThreadState& ts) {
  if (interrupt_arrived.exchange(false)) {
    refresh_pending();
    return raise_status(ts, errors().interrupt, "interrupted");
  }
  return Status::ok;
}

Status handle_pending_calls(ThreadState& ts) {
  if (failed(handle_signals(ts))) return Status::failed;
  while (queued > 0) {
    QueuedEntry entry = queue[0];
    for (int i = 1; i < queued; ++i) queue[i - 1] = queue[i];
    --queued;
    refresh_pending();
    if (failed(entry.fn(ts, entry.argument))) return Status::failed;
  }
  refresh_pending();
  return Status::ok;
}

void post_async_error(ThreadState& ts, ErrorKind& kind) {
  ts.posted_async_error = &kind;
  work_pending.store(true);
}

void acquire_run_lock() {
  RunLock& lock = run_lock();
  std::unique_lock guard(lock.mutex);
  if (lock.held) {
    ++lock.asked;
    lock_asked.store(true);
    work_pending.store(true);
    lock.changed.wait(guard, [&] { return !lock.held; });
    --lock.asked;
    lock_asked.store(lock.asked > 0);
  }
  lock.held = true;
}

void release_run_lock() {
  RunLock& lock = run_lock();
  {
    std::lock_guard guard(lock.mutex);
    lock.held = false;
  }
  lock.changed.notify_all();
}

Status between_pass_checks(ThreadState& ts) {
  if (!work_pending.load(std::memory_order_relaxed) && ts.posted_async_error == nullptr) return Status::ok;
  // 1. Arrived signals and queued calls. A failure with no error pending
  //    does not stop the caller.
  if (interrupt_arrived.load() || queued > 0) {
    if (failed(handle_pending_calls(ts)) && error_pending(ts)) return Status::failed;
  }
  // 2. Hand the run lock to a thread that asked, then take it back.
  if (lock_asked.load()) {
    RunLock& lock = run_lock();
    std::unique_lock guard(lock.mutex);
    lock.held = false;
    lock.changed.notify_all();
    // Wait until a waiter has had its turn and given the lock back.
    lock.changed.wait(guard, [&] { return !lock.held && lock.asked == 0; });
    lock.held = true;
  }
  // 3. A posted asynchronous error becomes the thread's error.
  if (ErrorKind* posted = std::exchange(ts.posted_async_error, nullptr)) {
    put_error_back(ts, ErrorState{posted, nullptr, nullptr});
    refresh_pending();
    return Status::failed;
  }
  refresh_pending();
  return Status::ok;
}

}  // namespace rt
