// The common header of every value: its kind and its hold count, and the
// owning handle that keeps one hold.
//
// Invariant: a value is released exactly when its hold count drops to 0.
// Values that live until the process ends (the nothing value, true, false,
// unit constants, small Integers) are immortal: their count starts so high
// that no sequence of gives-up can reach 0, and they are never released.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace rt {

struct ThreadState;
struct Object;
struct Text;
struct Sequence;
struct Table;
class TextBuilder;

// Outcome of an operation that returns no value. `failed` always means the
// thread's error state is set.
enum class [[nodiscard]] Status : bool{failed = false, ok = true};

inline bool failed(Status s) { return s == Status::failed; }

// A kind is one constant record: its name, the kind it derives from, and the
// operations its values offer. An absent operation is a null pointer, so a
// kind's record names only what it offers.
//
// Operations that return `Object*` hand the caller a new hold; nullptr means
// failure with the error state set, except where noted.
struct Kind {
  const char* name = nullptr;
  const Kind* base = nullptr;  // the kind this one derives from, or null
  // Gives back the value's own holds and its memory. Called at the last hold.
  void (*release)(Object& self) = nullptr;
  // Binary add. May decline by returning `declined()` (no hold is handed).
  Object* (*add)(ThreadState& ts, Object& left, Object& right) = nullptr;
  // In-place add; `self_alone` tells that the caller holds the only hold on
  // `self`, so its storage may take the result. May decline.
  Object* (*add_in_place)(ThreadState& ts, Object& self, Object& right, bool self_alone) = nullptr;
  // Cursor step: the next item, or nullptr when exhausted (error state clear)
  // or failed (error state set).
  Object* (*next)(ThreadState& ts, Object& cursor) = nullptr;
  // Appends the value's text form for an Output line.
  void (*write_text)(Object& self, TextBuilder& out) = nullptr;
  // Reads a named field; a missing field fails with the missing-field error.
  Object* (*get_field)(ThreadState& ts, Object& self, Text& name) = nullptr;
  // Sets a named field.
  Status (*set_field)(ThreadState& ts, Object& self, Text& name, Object& value) = nullptr;
  // Calls the value with positional values, and values by name (may be null).
  Object* (*call)(ThreadState& ts, Object& self, Sequence& positional, Table* named) = nullptr;
};

// True when `kind` is `base` or derives from it.
bool derives_from(const Kind& kind, const Kind& base);

struct Object {
  const Kind* kind;
  intptr_t holds;
};

inline constexpr intptr_t immortal_holds = intptr_t{1} << 60;

// Sets the header of freshly obtained memory. (A value type's static `kind`
// record hides the header field of that name, so makers go through here.)
inline void init_header(Object& o, const Kind& kind, intptr_t holds = 1) {
  o.kind = &kind;
  o.holds = holds;
}

void release_value(Object& o);

inline void take_hold(Object& o) { ++o.holds; }
inline void give_up_hold(Object& o) {
  if (--o.holds == 0) release_value(o);
}
inline void give_up_hold_if_any(Object* o) {
  if (o != nullptr) give_up_hold(*o);
}

// Checked downcast: every concrete value type names its kind as `T::kind`.
template <class T>
bool is(const Object& o) {
  return o.kind == &T::kind;
}
template <class T>
T& as(Object& o) {
  assert(is<T>(o));
  return static_cast<T&>(o);
}

// Anything with a hold count and a `release_holder(T&)` overload can be held
// by a Ref; values use the overload below, frames their own.
inline void release_holder(Object& o) { release_value(o); }

// An owning handle for one hold. An empty Ref is the failure result of an
// operation (the error state is then set).
template <class T>
class [[nodiscard]] Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  Ref(const Ref& other) : p_(other.p_) {
    if (p_) ++p_->holds;
  }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <class U>
  Ref(Ref<U>&& other) noexcept : p_(other.leak()) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() { reset(); }

  // Takes over a hold the caller already owns (a maker's result).
  static Ref adopt(T* p) { return Ref(p); }
  // Takes a new hold of its own on a borrowed value.
  static Ref share(T& p) {
    ++p.holds;
    return Ref(&p);
  }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) {
      if (--p->holds == 0) release_holder(*p);
    }
  }
  // Hands the hold over to the caller, who must give it up later.
  [[nodiscard]] T* leak() { return std::exchange(p_, nullptr); }

  T* get() const { return p_; }
  T& operator*() const {
    assert(p_);
    return *p_;
  }
  T* operator->() const {
    assert(p_);
    return p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(T* p) : p_(p) {}
  T* p_ = nullptr;
};

template <class T>
Ref<T> adopt(T* p) {
  return Ref<T>::adopt(p);
}
template <class T>
Ref<T> share(T& p) {
  return Ref<T>::share(p);
}

// The value an add operation returns to say it offers no result for these
// operands. Never handed out with a hold.
Object* declined();

}  // namespace rt
