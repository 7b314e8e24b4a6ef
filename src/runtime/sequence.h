// Fixed sequences and their cursor, and the fetch that walks any cursor.
//
// A sequence holds each of its items; a cursor holds its sequence until it
// is exhausted, and then lets go of it at once. Sequences of two items and
// cursors are recycled through free lists, so a loop over a fresh pair costs
// no heap allocation in steady state.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "runtime/object.h"

namespace rt {

struct Sequence : Object {
  static const Kind kind;
  std::int64_t size;
  Object* items[1];  // `size` items, each held; null only while being filled
};

struct SequenceCursor : Object {
  static const Kind kind;
  Sequence* sequence;  // held; null once exhausted
  std::int64_t index;
};

// A sequence of `size` empty slots for the caller to fill with `set_item`.
Ref<Sequence> make_sequence(std::int64_t size);
// A sequence holding `items` (each gets a hold of the sequence's own).
Ref<Sequence> make_sequence(std::initializer_list<Object*> items);
// An immortal sequence in arena memory; its items must be immortal too.
Sequence& make_permanent_sequence(std::int64_t size);
// The shared empty sequence.
Sequence& empty_sequence();

// Puts `item` in slot `i`, taking over the caller's hold.
void set_item(Sequence& s, std::int64_t i, Ref<Object> item);

Ref<SequenceCursor> make_cursor(Sequence& s);

// The next item of any cursor, with a new hold. An empty result is either
// exhaustion (no error pending) or a failure (error pending). A cursor may
// report its exhaustion with the end-of-iteration signal or a kind derived
// from it; that signal is cleared here, so the caller sees plain exhaustion.
// A value that is no cursor fails with a type error.
Ref<Object> fetch_next(ThreadState& ts, Object& cursor);

}  // namespace rt
