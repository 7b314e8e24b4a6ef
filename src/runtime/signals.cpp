// Arrived signals, queued calls, posted asynchronous errors and the hand-over
// of the global run lock.
//
// The pending-work word keeps the common between-pass check to one load. A
// posted error is read from its own slot in the thread state (atomically,
// since another thread may post it), so it needs no bit of its own.
#include "runtime/signals.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "runtime/thread.h"

namespace rt {
namespace {

enum PendingBit : unsigned {
  interrupt_bit = 1u,
  queued_bit = 2u,
  lock_bit = 4u,
};

// The signal handler writes this word, so it must be lock-free.
static_assert(std::atomic<unsigned>::is_always_lock_free);
constinit std::atomic<unsigned> pending{0};

bool has(unsigned bit) { return (pending.load(std::memory_order_acquire) & bit) != 0; }

// The queue of calls: a ring, guarded by its mutex.
constexpr int queue_capacity = 32;
struct QueuedEntry {
  QueuedCall fn;
  void* argument;
};
struct CallQueue {
  std::mutex mutex;
  QueuedEntry entries[queue_capacity] = {};
  int first = 0;
  int count = 0;
};
constinit CallQueue queue;

// Takes the oldest queued call into `out`; false when there is none.
bool pop_call(QueuedEntry& out) {
  std::lock_guard guard(queue.mutex);
  if (queue.count == 0) return false;
  out = queue.entries[queue.first];
  queue.first = (queue.first + 1) % queue_capacity;
  if (--queue.count == 0) pending.fetch_and(~queued_bit);
  return true;
}

int queued_count() {
  std::lock_guard guard(queue.mutex);
  return queue.count;
}

// The run lock: `held` says whether some thread runs routines; `asked`
// counts the threads waiting for it.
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

// Lets every thread that asked run, then holds the lock again. The caller
// holds it.
void hand_over_run_lock() {
  RunLock& lock = run_lock();
  std::unique_lock guard(lock.mutex);
  if (lock.asked == 0) return;
  lock.held = false;
  lock.changed.notify_all();
  // A plain release and re-acquire could win the lock straight back; waiting
  // for the askers to be done makes sure each of them ran.
  lock.changed.wait(guard, [&] { return !lock.held && lock.asked == 0; });
  lock.held = true;
}

std::atomic_ref<ErrorKind*> posted_slot(ThreadState& ts) { return std::atomic_ref(ts.posted_async_error); }

void on_interrupt(int) { note_interrupt(); }

}  // namespace

void install_interrupt_handler() {
  struct sigaction action = {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked write returns to handle it
  sigaction(SIGINT, &action, nullptr);
}

void note_interrupt() { pending.fetch_or(interrupt_bit); }

bool queue_call(QueuedCall fn, void* argument) {
  std::lock_guard guard(queue.mutex);
  if (queue.count == queue_capacity) return false;
  queue.entries[(queue.first + queue.count) % queue_capacity] = {fn, argument};
  ++queue.count;
  pending.fetch_or(queued_bit);
  return true;
}

Status handle_signals(ThreadState& ts) {
  if (has(interrupt_bit) && (pending.fetch_and(~interrupt_bit) & interrupt_bit) != 0) {
    return raise_status(ts, errors().interrupt, "interrupted");
  }
  return Status::ok;
}

Status handle_pending_calls(ThreadState& ts) {
  if (failed(handle_signals(ts))) return Status::failed;
  if (!has(queued_bit)) return Status::ok;
  // Only the calls there now: one that queues another cannot keep us here.
  for (int budget = queued_count(); budget > 0; --budget) {
    QueuedEntry entry;
    if (!pop_call(entry)) break;
    if (failed(entry.fn(ts, entry.argument)) || error_pending(ts)) return Status::failed;
  }
  return Status::ok;
}

void post_async_error(ThreadState& ts, ErrorKind& kind) {
  // Error kinds are immortal: the slot names one without touching its hold
  // count, which belongs to the thread that runs routines.
  posted_slot(ts).store(&kind, std::memory_order_release);
}

void acquire_run_lock() {
  RunLock& lock = run_lock();
  std::unique_lock guard(lock.mutex);
  if (lock.held) {
    ++lock.asked;
    pending.fetch_or(lock_bit);
    lock.changed.wait(guard, [&] { return !lock.held; });
    if (--lock.asked == 0) pending.fetch_and(~lock_bit);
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

bool run_lock_asked() {
  RunLock& lock = run_lock();
  std::lock_guard guard(lock.mutex);
  return lock.asked > 0;
}

Status between_pass_checks(ThreadState& ts) {
  if (pending.load(std::memory_order_acquire) == 0 &&
      posted_slot(ts).load(std::memory_order_acquire) == nullptr) {
    return Status::ok;
  }
  // 1. Arrived signals, then queued calls. A failure that leaves no error
  //    pending does not stop the caller.
  if (has(interrupt_bit | queued_bit)) {
    if (failed(handle_pending_calls(ts)) && error_pending(ts)) return Status::failed;
  }
  // 2. The threads that asked for the run lock run now.
  if (has(lock_bit)) hand_over_run_lock();
  // 3. A posted error becomes the thread's error, replacing what stood there.
  if (ErrorKind* posted = posted_slot(ts).exchange(nullptr, std::memory_order_acq_rel)) {
    put_error_back(ts, ErrorState{posted, nullptr, nullptr});
    return Status::failed;
  }
  return Status::ok;
}

}  // namespace rt
