/*
 * Builds error values and sets them as the thread's pending error, and defines the one shared
 * table of error kinds. A failing operation picks a kind from the table and raises it with a
 * message, which wraps the text in a counted value and hands that to the error state. Kinds are
 * told apart by address, so the table's entries serve as identities.
 */
#include "runtime/error.h"

#include "runtime/memory.h"
#include "runtime/thread.h"

namespace rt {
namespace {

// The error kind is not given up here because the value never took a hold on it.
void release_error_value(Object& o) {
  auto& e = static_cast<ErrorValue&>(o);
  give_up_hold(*e.message);
  give_up_hold_if_any(e.context);
  deallocate(&e);
}

void write_error_value(Object& o, TextBuilder& out) {
  out.append(static_cast<ErrorValue&>(o).message->view());
}

void write_error_kind(Object& o, TextBuilder& out) { out.append(static_cast<ErrorKind&>(o).name); }

// Error kinds are immortal; a release would be a hold-count fault.
void release_never(Object&) { assert(false && "immortal value released"); }

}  // namespace

const Kind ErrorKind::kind = {.name = "error kind", .release = release_never, .write_text = write_error_kind};

const Kind ErrorValue::kind = {
    .name = "error", .release = release_error_value, .write_text = write_error_value};

// Walks the base chain comparing addresses, so a kind derives from itself: unbound_local matches
// name on the second step, while name against unbound_local reaches null and gives false.
bool error_kind_derives_from(const ErrorKind& kind, const ErrorKind& base) {
  for (const ErrorKind* k = &kind; k != nullptr; k = k->base) {
    if (k == &base) return true;
  }
  return false;
}

namespace {

constexpr ErrorKind error_kind(const char* name, const ErrorKind* base) {
  return ErrorKind{{&ErrorKind::kind, immortal_holds}, name, base};
}

// Constant-initialised: no work at start-up.
constinit ErrorKinds kinds = {
    .name = error_kind("name error", nullptr),
    .unbound_local = error_kind("unbound local error", &kinds.name),
    .import = error_kind("import error", nullptr),
    .type = error_kind("type error", nullptr),
    .interrupt = error_kind("interrupt", nullptr),
    .end_of_iteration = error_kind("end of iteration", nullptr),
    .asynchronous = error_kind("asynchronous error", nullptr),
    .runtime = error_kind("runtime error", nullptr),
    .missing_field = error_kind("missing field error", nullptr),
    .write = error_kind("write error", nullptr),
    .decode = error_kind("decode error", nullptr),
};

}  // namespace

ErrorKinds& errors() { return kinds; }

Ref<ErrorValue> make_error_value(ErrorKind& kind, std::string_view message) {
  auto* e = static_cast<ErrorValue*>(allocate(sizeof(ErrorValue)));
  init_header(*e, ErrorValue::kind);
  e->error_kind = &kind;
  e->message = make_text(message).leak();
  // Allocated memory may be a recycled block with old contents, and release reads this field, so
  // it must be set.
  e->context = nullptr;
  return adopt(e);
}

std::nullptr_t raise(ThreadState& ts, ErrorKind& kind, std::string_view message) {
  Ref<ErrorValue> value = make_error_value(kind, message);
  // The leak passes the value's only hold to the error state.
  put_error_back(ts, ErrorState{&kind, value.leak(), nullptr});
  return nullptr;
}

}  // namespace rt
