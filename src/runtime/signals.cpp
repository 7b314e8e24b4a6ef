// Arrived signals, queued calls, posted asynchronous errors and the hand-over
// of the global run lock.
//
// The pending-work word keeps the common between-pass check to one load. A
// posted error is read from its own slot in the thread state (atomically,
// since another thread may post it), so it needs no bit of its own. The locks
// are plain pthread mutexes and condition variables, set up statically, so
// nothing here needs start-up work or the C++ library's thread support.
#include "runtime/signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "runtime/thread.h"

namespace rt {
namespace detail {

// The signal handler writes this word, so it must be lock-free.
static_assert(std::atomic<unsigned>::is_always_lock_free);
constinit std::atomic<unsigned> pending_work{0};

}  // namespace detail

namespace {

using detail::pending_work;

enum PendingBit : unsigned {
  interrupt_bit = 1u,
  queued_bit = 2u,
  lock_bit = 4u,
};

bool has(unsigned bit) { return (pending_work.load(std::memory_order_acquire) & bit) != 0; }

// Holds `mutex` for the life of the scope.
class Locked {
 public:
  explicit Locked(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
  ~Locked() { pthread_mutex_unlock(&mutex_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

// The queue of calls: a ring, guarded by its mutex.
constexpr int queue_capacity = 32;
struct QueuedEntry {
  QueuedCall fn;
  void* argument;
};
struct CallQueue {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  QueuedEntry entries[queue_capacity] = {};
  int first = 0;
  int count = 0;
};
constinit CallQueue queue;

// Takes the oldest queued call into `out`; false when there is none.
bool pop_call(QueuedEntry& out) {
  Locked guard(queue.mutex);
  if (queue.count == 0) return false;
  out = queue.entries[queue.first];
  queue.first = (queue.first + 1) % queue_capacity;
  if (--queue.count == 0) pending_work.fetch_and(~queued_bit);
  return true;
}

int queued_count() {
  Locked guard(queue.mutex);
  return queue.count;
}

// The run lock: `held` says whether some thread runs routines; `asked`
// counts the threads waiting for it. Every change of either is broadcast.
struct RunLock {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  bool held = false;
  int asked = 0;
};
constinit RunLock run_lock;

// Lets every thread that asked run, then holds the lock again. The caller
// holds it.
void hand_over_run_lock() {
  Locked guard(run_lock.mutex);
  if (run_lock.asked == 0) return;
  run_lock.held = false;
  pthread_cond_broadcast(&run_lock.changed);
  // A plain release and re-acquire could win the lock straight back; waiting
  // for the askers to be done makes sure each of them ran.
  while (run_lock.held || run_lock.asked != 0) pthread_cond_wait(&run_lock.changed, &run_lock.mutex);
  run_lock.held = true;
}

std::atomic_ref<ErrorKind*> posted_slot(ThreadState& ts) { return std::atomic_ref(ts.posted_async_error); }

void on_interrupt(int) { note_interrupt(); }

}  // namespace

void install_signal_handling() {
  // Static, so the empty mask and flags cost nothing at start.
  static struct sigaction ignore;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
  install_interrupt_handler();
}

void install_interrupt_handler() {
  // An empty mask, and no SA_RESTART: a blocked write returns to handle it.
  static constinit const struct sigaction action = [] {
    struct sigaction a = {};
    a.sa_handler = on_interrupt;
    return a;
  }();
  // Installed first and what it replaced looked at after, so the common case
  // (the default action) costs one call.
  struct sigaction before;
  sigaction(SIGINT, &action, &before);
  if (before.sa_handler == SIG_DFL || before.sa_handler == on_interrupt) return;
  sigaction(SIGINT, &before, nullptr);
  // An interrupt noted in between would not have reached us.
  pending_work.fetch_and(~interrupt_bit);
}

void note_interrupt() { pending_work.fetch_or(interrupt_bit); }

bool queue_call(QueuedCall fn, void* argument) {
  Locked guard(queue.mutex);
  if (queue.count == queue_capacity) return false;
  queue.entries[(queue.first + queue.count) % queue_capacity] = {fn, argument};
  ++queue.count;
  pending_work.fetch_or(queued_bit);
  return true;
}

bool take_interrupt() {
  return has(interrupt_bit) && (pending_work.fetch_and(~interrupt_bit) & interrupt_bit) != 0;
}

Status handle_signals(ThreadState& ts) {
  if (take_interrupt()) return raise_status(ts, errors().interrupt, "interrupted");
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
  Locked guard(run_lock.mutex);
  if (run_lock.held) {
    ++run_lock.asked;
    pending_work.fetch_or(lock_bit);
    while (run_lock.held) pthread_cond_wait(&run_lock.changed, &run_lock.mutex);
    // The hand-over waits on until this thread lets go of the lock again.
    if (--run_lock.asked == 0) pending_work.fetch_and(~lock_bit);
  }
  run_lock.held = true;
}

void release_run_lock() {
  Locked guard(run_lock.mutex);
  run_lock.held = false;
  pthread_cond_broadcast(&run_lock.changed);
}

bool run_lock_asked() {
  Locked guard(run_lock.mutex);
  return run_lock.asked > 0;
}

Status detail::run_between_pass_checks(ThreadState& ts) {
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
