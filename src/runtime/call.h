// Calling a value, and the built-in routines of the runtime.
//
// Invariant: a call hands back a result exactly when it leaves the error
// state empty.
#pragma once

#include <cstddef>
#include <string_view>

#include "runtime/object.h"
#include "runtime/thread.h"

namespace rt {

using BuiltinBody = Result<Object> (*)(ThreadState& ts, Sequence& positional, Table* named);

struct BuiltinRoutine : Object {
  static const Kind kind;
  const char* name;
  BuiltinBody body;
};

// An immortal built-in routine.
BuiltinRoutine& make_builtin(const char* name, BuiltinBody body);

namespace detail {

// The call's outcome when it is not a plain success: no way to call the
// callee, no result, or a result beside a pending error.
std::nullptr_t call_not_callable(ThreadState& ts, Object& callee);
std::nullptr_t call_broke_the_rule(ThreadState& ts, Result<Object> result);

}  // namespace detail

// Calls `callee` with values by position and by name (`named` may be null).
// A value of a kind that cannot be called fails with a type error. A callee
// that returns no result and leaves no error makes the call fail with a
// runtime error; one that returns a result beside a pending error makes it
// fail with that error.
inline Result<Object> call(ThreadState& ts, Object& callee, Sequence& positional, Table* named) {
  auto* body = callee.kind->call;
  if (body == nullptr) return detail::call_not_callable(ts, callee);
  Result<Object> result = body(ts, callee, positional, named);
  if (!result || error_pending(ts)) return detail::call_broke_the_rule(ts, result);
  return result;
}
// The same with values by position only.
inline Result<Object> call(ThreadState& ts, Object& callee, Sequence& positional) {
  return call(ts, callee, positional, nullptr);
}

namespace detail {
extern constinit Object nothing_object;
extern constinit Object true_object;
extern constinit Object false_object;
}  // namespace detail

// The values: the nothing value, true and false (immortal, shared).
inline Object& nothing() { return detail::nothing_object; }
inline Object& true_value() { return detail::true_object; }
inline Object& false_value() { return detail::false_object; }

}  // namespace rt
