// Calling a value, the built-in routine kind, and the shared nothing, true
// and false values.
//
// Invariant: a call returns a result exactly when the error state is empty
// afterwards.
#include "runtime/call.h"

#include "runtime/memory.h"
#include "runtime/sequence.h"
#include "runtime/text.h"
#include "runtime/thread.h"

namespace rt {
namespace {

void release_never(Object&) { assert(false && "immortal value released"); }

void write_nothing(Object&, TextBuilder& out) { out.append("nothing"); }
void write_truth(Object& o, TextBuilder& out) { out.append(&o == &true_value() ? "true" : "false"); }

const Kind nothing_kind = {.name = "nothing", .release = release_never, .write_text = write_nothing};
const Kind truth_kind = {.name = "bool", .release = release_never, .write_text = write_truth};

Result<Object> call_builtin(ThreadState& ts, Object& self, Sequence& positional, Table* named) {
  return static_cast<BuiltinRoutine&>(self).body(ts, positional, named);
}

void write_builtin(Object& o, TextBuilder& out) {
  out.append("<built-in routine ");
  out.append(static_cast<BuiltinRoutine&>(o).name);
  out.append('>');
}

}  // namespace

namespace detail {
constinit Object nothing_object = {&nothing_kind, immortal_holds};
constinit Object true_object = {&truth_kind, immortal_holds};
constinit Object false_object = {&truth_kind, immortal_holds};
}  // namespace detail

const Kind BuiltinRoutine::kind = {
    .name = "built-in routine", .release = release_never, .write_text = write_builtin, .call = call_builtin};

BuiltinRoutine& make_builtin(const char* name, BuiltinBody body) {
  auto* b = static_cast<BuiltinRoutine*>(allocate_permanent(sizeof(BuiltinRoutine)));
  init_header(*b, BuiltinRoutine::kind, immortal_holds);
  b->name = name;
  b->body = body;
  return *b;
}

std::nullptr_t detail::call_not_callable(ThreadState& ts, Object& callee) {
  TextBuilder message;
  message.append_quoted(callee.kind->name);
  message.append(" value cannot be called");
  return raise(ts, errors().type, message.view());
}

std::nullptr_t detail::call_broke_the_rule(ThreadState& ts, Result<Object> result) {
  // A callee that breaks the rule (no result without an error, or a result
  // beside a pending error) must not pass for a success: the call fails.
  if (!result) {
    if (!error_pending(ts)) return raise(ts, errors().runtime, "a call returned no result and no error");
    return nullptr;
  }
  // The result's release can run code, which must not see the error.
  ErrorState error = take_error(ts);
  result.take().reset();
  put_error_back(ts, error);
  return nullptr;
}

}  // namespace rt
