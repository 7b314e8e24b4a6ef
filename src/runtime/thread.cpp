/*
 * Swaps whole error states in and out of the single thread's record, so holds move without being
 * counted again, and reads the pending error without taking holds.
 */
#include "runtime/thread.h"

namespace rt {

ThreadState& main_thread() {
  static constinit ThreadState state;
  return state;
}

bool error_is(const ThreadState& ts, const ErrorKind& kind) {
  Object* k = ts.error.kind;
  return k != nullptr && is<ErrorKind>(*k) && error_kind_derives_from(as<ErrorKind>(*k), kind);
}

ErrorState take_error(ThreadState& ts) { return std::exchange(ts.error, ErrorState{}); }

void put_error_back(ThreadState& ts, ErrorState e) {
  // The new state goes in before the old holds are given up, so the slots never point at an object
  // already released.
  ErrorState old = std::exchange(ts.error, e);
  give_up_hold_if_any(old.kind);
  give_up_hold_if_any(old.value);
  give_up_hold_if_any(old.trace);
}

void clear_error(ThreadState& ts) { put_error_back(ts, ErrorState{}); }

std::string_view pending_message(const ThreadState& ts) {
  Object* v = ts.error.value;
  // The view borrows the message's bytes, so use it before the error is cleared or replaced.
  if (v != nullptr && is<ErrorValue>(*v)) return as<ErrorValue>(*v).message->view();
  return {};
}

}  // namespace rt
