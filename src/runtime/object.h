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
#include <type_traits>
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

template <class T>
class Result;
class AddResult;

// A kind is one constant record: its name, the kind it derives from, and the
// operations its values offer. An absent operation is a null pointer, so a
// kind's record names only what it offers.
struct Kind {
  const char* name = nullptr;
  const Kind* base = nullptr;  // the kind this one derives from, or null
  // Gives back the value's own holds and its memory. Called at the last hold.
  void (*release)(Object& self) = nullptr;
  // Binary add. May decline: no result for these operands, and no error.
  AddResult (*add)(ThreadState& ts, Object& left, Object& right) = nullptr;
  // In-place add; `self_alone` tells that the caller holds the only hold on
  // `self`, so its storage may take the result. May decline.
  AddResult (*add_in_place)(ThreadState& ts, Object& self, Object& right, bool self_alone) = nullptr;
  // Cursor step: the next item; when the cursor is exhausted, a failed
  // result with the error state clear.
  Result<Object> (*next)(ThreadState& ts, Object& cursor) = nullptr;
  // Appends the value's text form for an Output line.
  void (*write_text)(Object& self, TextBuilder& out) = nullptr;
  // Reads a named field; a missing field fails with the missing-field error.
  Result<Object> (*get_field)(ThreadState& ts, Object& self, Text& name) = nullptr;
  // Sets a named field.
  Status (*set_field)(ThreadState& ts, Object& self, Text& name, Object& value) = nullptr;
  // Calls the value with positional values, and values by name (may be null).
  Result<Object> (*call)(ThreadState& ts, Object& self, Sequence& positional, Table* named) = nullptr;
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
  // Takes over a result's hold; empty when it failed.
  template <class U>
  Ref(Result<U> result) : p_(result.take().leak()) {}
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

// A field or slot of this type owns one hold on the value it points at (or
// is null); whoever releases the record gives it up. Where an owning handle
// would cost a constructor the record never runs (records cut from raw
// memory, fixed at build time, or reached atomically), fields say so with
// this name rather than with a Ref.
template <class T>
using Held = T*;

// What an operation that hands over a hold or can fail gives back: a value
// with one hold for the caller, or failed, with the error in the thread's
// error state (a cursor's step that found its end fails with none). One
// pointer, trivially copied, so it travels in a register, and [[nodiscard]],
// so no failure goes unlooked-at. Its hold goes to an owning handle: a Ref
// made from it, or `take()`; a raw pointer always borrows.
template <class T = Object>
class [[nodiscard]] Result {
 public:
  constexpr Result() = default;
  constexpr Result(std::nullptr_t) {}
  template <class U>
  Result(Ref<U>&& owned) : p_(owned.leak()) {}
  template <class U>
  Result(Result<U> other) : p_(other.p_) {}

  // A result for a hold its maker owns already (memory just made into a value).
  static Result handing_over(T* p) { return Result(p); }

  bool ok() const { return p_ != nullptr; }
  explicit operator bool() const { return ok(); }
  // The value, borrowed; null when there is none.
  T* peek() const { return p_; }
  // The hold, into an owning handle (empty when there is no value). Once only.
  Ref<T> take() { return Ref<T>::adopt(std::exchange(p_, nullptr)); }
  // For a caller that wants only the outcome: the value's hold is given up
  // at once. Once only.
  [[nodiscard]] Status drop_value() { return take() ? Status::ok : Status::failed; }

 private:
  template <class U>
  friend class Result;
  friend class AddResult;
  explicit Result(T* p) : p_(p) {}
  T* p_ = nullptr;
};

static_assert(sizeof(Result<>) == sizeof(void*) && std::is_trivially_copyable_v<Result<>>,
              "a result travels in one register");

// What an add answers when it offers no result for its operands.
struct Declined {};
inline constexpr Declined declined() { return {}; }

namespace detail {
extern Object declined_value;
}

// The answer of a kind's add: a result (a value or failed), or declined: no
// result for these operands and no error, nothing held. The add across kinds
// turns every declined answer into a result of its own.
class [[nodiscard]] AddResult {
 public:
  AddResult(Declined) : p_(declined_mark()) {}
  AddResult(std::nullptr_t) {}
  template <class U>
  AddResult(Result<U> r) : p_(r.p_) {}
  template <class U>
  AddResult(Ref<U>&& owned) : p_(owned.leak()) {}

  bool is_declined() const { return p_ == declined_mark(); }
  // The result of an add that did not decline.
  Result<Object> result() const {
    assert(!is_declined());
    return Result<Object>::handing_over(p_);
  }

 private:
  static Object* declined_mark() { return &detail::declined_value; }
  Object* p_ = nullptr;
};

}  // namespace rt
