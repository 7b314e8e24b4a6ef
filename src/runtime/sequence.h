// Fixed sequences and their cursor. A sequence holds each item; a cursor
// holds its sequence. Sequences of two items and cursors are recycled
// through free lists, so a loop over a fresh pair costs no heap allocation
// in steady state.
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

}  // namespace rt
