// GoogleTest assertions on the thread's error state that show the pending error (its kind's name and
// its message) when they fail, so a failing test says which error it met.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "runtime/error.h"
#include "runtime/object.h"
#include "runtime/thread.h"

namespace test {

// The pending error as "kind: message", or "no error".
inline std::string describe_pending_error(const rt::ThreadState& ts) {
  if (!rt::error_pending(ts)) return "no error";
  rt::Object& kind = *ts.error.kind;
  std::string text =
      rt::is<rt::ErrorKind>(kind) ? rt::as<rt::ErrorKind>(kind).name : "(kind slot holds a non-kind)";
  text += ": ";
  text += rt::pending_message(ts);
  return text;
}

inline ::testing::AssertionResult no_error_pending(const rt::ThreadState& ts) {
  if (!rt::error_pending(ts)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error pending: " << describe_pending_error(ts);
}

// The pending error is of exactly `kind` (not merely derived from it) and carries `message`.
inline ::testing::AssertionResult error_pending_with(const rt::ThreadState& ts, const rt::ErrorKind& kind,
                                                     std::string_view message) {
  if (!rt::error_pending(ts)) {
    return ::testing::AssertionFailure() << "no error pending; expected " << kind.name << ": " << message;
  }
  if (ts.error.kind != &kind || rt::pending_message(ts) != message) {
    return ::testing::AssertionFailure() << "error pending: " << describe_pending_error(ts) << "; expected "
                                         << kind.name << ": " << message;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace test

// Tests may name these with or without the namespace.
using test::error_pending_with;
using test::no_error_pending;
