// Fixed sequences and their cursor, and the fetch that walks any cursor.
//
// A sequence holds each of its items; a cursor holds its sequence until it
// is exhausted, and then lets go of it at once. Sequences of two items and
// cursors are recycled through free lists, so a loop over a fresh pair costs
// no heap allocation in steady state. Only blocks that a maker here took go
// on those lists: permanent sequences are immortal and never given back.
//
// Making a pair, making a cursor, a cursor's step, and giving either back
// are inline below; every other shape and kind goes out of line.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "runtime/memory.h"
#include "runtime/object.h"
#include "runtime/thread.h"
#include "runtime/trailing.h"

namespace rt {

struct Sequence : Object {
  static const Kind kind;
  std::int64_t size;
  Trailing<Object*> items;  // `size` items, each held; null only while being filled
};

struct SequenceCursor : Object {
  static const Kind kind;
  Held<Sequence> sequence;  // null once exhausted
  std::int64_t index;
};

namespace detail {

// Freed blocks of one shape, kept for the next maker of that shape: a stack
// linked through each block's first word. It never holds more blocks than
// were alive at once, and gives none back to the heap.
struct FreeBlocks {
  void* top;
};
extern constinit FreeBlocks free_pairs;
// The shared empty sequence, made when the program is built.
extern constinit Sequence empty_sequence_value;
extern constinit FreeBlocks free_cursors;

inline void* take_block(FreeBlocks& list, std::size_t bytes) {
  void* block = list.top;
  if (block == nullptr) return allocate(bytes);
  list.top = *static_cast<void**>(block);
  return block;
}

inline void give_block(FreeBlocks& list, void* block) {
  *static_cast<void**>(block) = list.top;
  list.top = block;
}

constexpr std::size_t sequence_bytes(std::int64_t size) {
  // `items` is the last member and holds one slot already.
  return sizeof(Sequence) + sizeof(Object*) * static_cast<std::size_t>(size > 1 ? size - 1 : 0);
}

Ref<Sequence> make_other_sequence(std::int64_t size);
void release_other_sequence(Sequence& s);
Result<Object> fetch_next_general(ThreadState& ts, Object& cursor);

}  // namespace detail

// A sequence of `size` empty slots for the caller to fill with `set_item`.
inline Ref<Sequence> make_sequence(std::int64_t size) {
  if (size != 2) return detail::make_other_sequence(size);
  auto* s = static_cast<Sequence*>(detail::take_block(detail::free_pairs, detail::sequence_bytes(2)));
  init_header(*s, Sequence::kind);
  s->size = 2;
  Object** items = s->items;
  items[0] = nullptr;
  items[1] = nullptr;
  return adopt(s);
}
// A sequence holding `items` (each gets a hold of the sequence's own).
Ref<Sequence> make_sequence(std::initializer_list<Object*> items);
// An immortal sequence in arena memory; its items must be immortal too.
Sequence& make_permanent_sequence(std::int64_t size);
// The shared empty sequence.
inline Sequence& empty_sequence() { return detail::empty_sequence_value; }

// Gives back a sequence at its last hold: its items' holds, then its memory.
// (A Ref<Sequence> finds this overload rather than the kind's release.)
inline void release_holder(Sequence& s) {
  if (s.size != 2) return detail::release_other_sequence(s);
  Object** items = s.items;
  give_up_hold_if_any(items[0]);
  give_up_hold_if_any(items[1]);
  detail::give_block(detail::free_pairs, &s);
}

inline void give_up_hold(Sequence& s) {
  if (--s.holds == 0) release_holder(s);
}

// Puts `item` in slot `i`, taking over the caller's hold.
inline void set_item(Sequence& s, std::int64_t i, Ref<Object> item) {
  assert(i >= 0 && i < s.size);
  Object* old = std::exchange(s.items[i], item.leak());
  give_up_hold_if_any(old);
}

inline Ref<SequenceCursor> make_cursor(Sequence& s) {
  auto* c = static_cast<SequenceCursor*>(detail::take_block(detail::free_cursors, sizeof(SequenceCursor)));
  init_header(*c, SequenceCursor::kind);
  take_hold(s);
  c->sequence = &s;
  c->index = 0;
  return adopt(c);
}

// Gives back a cursor at its last hold, and its hold on the sequence if it
// still has one.
inline void release_holder(SequenceCursor& c) {
  if (Sequence* s = c.sequence) give_up_hold(*s);
  detail::give_block(detail::free_cursors, &c);
}

// The step of a sequence cursor, which cannot fail: the next item with a new
// hold, or null once exhausted; the cursor lets go of its sequence then.
inline Result<Object> step_cursor(SequenceCursor& c) {
  Sequence* s = c.sequence;
  if (s == nullptr) return nullptr;
  if (c.index < s->size) {
    Object* item = s->items[c.index++];
    assert(item != nullptr && "a cursor walks a sequence that is not filled");
    take_hold(*item);
    return Result<Object>::handing_over(item);
  }
  c.sequence = nullptr;
  give_up_hold(*s);
  return nullptr;
}

// The next item of any cursor, with a new hold. An empty result is either
// exhaustion (no error pending) or a failure (error pending). A cursor may
// report its exhaustion with the end-of-iteration signal or a kind derived
// from it; that signal is cleared here, so the caller sees plain exhaustion.
// A value that is no cursor fails with a type error.
//
// A sequence cursor's step raises nothing, so with no error pending before
// it, its result needs none of the tests that the general fetch makes.
inline Result<Object> fetch_next(ThreadState& ts, SequenceCursor& cursor) {
  if (error_pending(ts)) return detail::fetch_next_general(ts, cursor);
  return step_cursor(cursor);
}
inline Result<Object> fetch_next(ThreadState& ts, Object& cursor) {
  if (cursor.kind == &SequenceCursor::kind) return fetch_next(ts, static_cast<SequenceCursor&>(cursor));
  return detail::fetch_next_general(ts, cursor);
}

}  // namespace rt
