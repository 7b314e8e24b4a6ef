// Calling a value, and the built-in routines of the runtime.
//
// Invariant: a call hands back a result exactly when it leaves the error
// state empty.
#pragma once

#include <string_view>

#include "runtime/object.h"

namespace rt {

using BuiltinBody = Object* (*)(ThreadState& ts, Sequence& positional, Table* named);

struct BuiltinRoutine : Object {
  static const Kind kind;
  const char* name;
  BuiltinBody body;
};

// An immortal built-in routine.
BuiltinRoutine& make_builtin(const char* name, BuiltinBody body);

// Calls `callee` with positional values only. A value of a kind that cannot
// be called fails with a type error. A callee that returns no result and
// leaves no error makes the call fail with a runtime error; one that returns
// a result beside a pending error makes it fail with that error.
Ref<Object> call(ThreadState& ts, Object& callee, Sequence& positional);
// The same with values by name (`named` may be null).
Ref<Object> call(ThreadState& ts, Object& callee, Sequence& positional, Table* named);

// The values: the nothing value, true and false (immortal, shared).
Object& nothing();
Object& true_value();
Object& false_value();

}  // namespace rt
