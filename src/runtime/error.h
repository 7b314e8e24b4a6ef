// Error kinds and error values, and the helpers that fill the thread's error
// state. A failing operation sets the state and returns its failure (a
// failed Result, or Status::failed through `raise_status`) in one expression:
//     return raise(ts, errors().type, "...");
#pragma once

#include <string_view>

#include "runtime/object.h"
#include "runtime/text.h"

namespace rt {

// An error kind is a value (it stands in the kind slot of the error state)
// and may derive from another.
struct ErrorKind : Object {
  static const Kind kind;
  const char* name;
  const ErrorKind* base;
};

bool error_kind_derives_from(const ErrorKind& kind, const ErrorKind& base);

// An error value: its kind, its message and its context (the error that was
// being handled when it was made, or null).
struct ErrorValue : Object {
  static const Kind kind;
  ErrorKind* error_kind;  // not held: error kinds are immortal
  Held<Text> message;
  Held<Object> context;  // or null
};

Ref<ErrorValue> make_error_value(ErrorKind& kind, std::string_view message);

struct ErrorKinds {
  ErrorKind name;
  ErrorKind unbound_local;  // derives from name
  ErrorKind import;
  ErrorKind type;
  ErrorKind interrupt;
  ErrorKind end_of_iteration;
  ErrorKind asynchronous;
  ErrorKind runtime;
  ErrorKind missing_field;
  ErrorKind write;
  ErrorKind decode;
};
ErrorKinds& errors();

// Sets the error state to a new error of `kind` with `message`, giving up
// what stood there. Returns nullptr so it can end a failing function.
std::nullptr_t raise(ThreadState& ts, ErrorKind& kind, std::string_view message);
inline Status raise_status(ThreadState& ts, ErrorKind& kind, std::string_view message) {
  raise(ts, kind, message);
  return Status::failed;
}

}  // namespace rt
