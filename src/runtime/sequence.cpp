#include "runtime/sequence.h"

#include <cstddef>

#include "runtime/memory.h"
#include "runtime/text.h"
#include "runtime/thread.h"

namespace rt {
namespace {

// A few freed blocks of each recycled shape are kept for the next maker.
template <std::size_t Size>
class FreeList {
 public:
  void* take() {
    if (count_ == 0) return allocate(Size);
    return blocks_[--count_];
  }
  void give(void* p) {
    if (count_ < capacity && !is_permanent(p)) {
      blocks_[count_++] = p;
    } else {
      deallocate(p);
    }
  }

 private:
  static constexpr int capacity = 8;
  void* blocks_[capacity] = {};
  int count_ = 0;
};

constexpr std::size_t sequence_bytes(std::int64_t size) {
  // `items` is the last member and holds one slot already.
  return sizeof(Sequence) + sizeof(Object*) * static_cast<std::size_t>(size > 1 ? size - 1 : 0);
}

constinit FreeList<sequence_bytes(2)> pairs;
constinit FreeList<sizeof(SequenceCursor)> cursors;

void release_sequence(Object& o) {
  auto& s = static_cast<Sequence&>(o);
  for (std::int64_t i = 0; i < s.size; ++i) give_up_hold_if_any(s.items[i]);
  if (s.size == 2) {
    pairs.give(&s);
  } else {
    deallocate(&s);
  }
}

void write_sequence(Object& o, TextBuilder& out) {
  auto& s = static_cast<Sequence&>(o);
  out.append('(');
  for (std::int64_t i = 0; i < s.size; ++i) {
    if (i > 0) out.append(", ");
    if (s.items[i] != nullptr) out.append_value(*s.items[i]);
  }
  if (s.size == 1) out.append(',');
  out.append(')');
}

void release_cursor(Object& o) {
  auto& c = static_cast<SequenceCursor&>(o);
  give_up_hold_if_any(c.sequence);
  cursors.give(&c);
}

Object* next_item(ThreadState&, Object& o) {
  auto& c = static_cast<SequenceCursor&>(o);
  Sequence* s = c.sequence;
  if (s == nullptr) return nullptr;
  if (c.index < s->size) {
    Object* item = s->items[c.index++];
    assert(item != nullptr && "a cursor walks a sequence that is not filled");
    take_hold(*item);
    return item;
  }
  // Exhausted: the cursor lets go of its sequence at once.
  c.sequence = nullptr;
  give_up_hold(*s);
  return nullptr;
}

Sequence* new_sequence(void* memory, std::int64_t size, intptr_t holds) {
  auto* s = static_cast<Sequence*>(memory);
  init_header(*s, Sequence::kind, holds);
  s->size = size;
  for (std::int64_t i = 0; i < size; ++i) s->items[i] = nullptr;
  return s;
}

}  // namespace

const Kind Sequence::kind = {.name = "sequence",
                             .base = nullptr,
                             .release = release_sequence,
                             .add = nullptr,
                             .add_in_place = nullptr,
                             .next = nullptr,
                             .write_text = write_sequence,
                             .get_field = nullptr,
                             .set_field = nullptr,
                             .call = nullptr};

const Kind SequenceCursor::kind = {.name = "sequence cursor",
                                   .base = nullptr,
                                   .release = release_cursor,
                                   .add = nullptr,
                                   .add_in_place = nullptr,
                                   .next = next_item,
                                   .write_text = nullptr,
                                   .get_field = nullptr,
                                   .set_field = nullptr,
                                   .call = nullptr};

Ref<Sequence> make_sequence(std::int64_t size) {
  assert(size >= 0);
  void* memory = size == 2 ? pairs.take() : allocate(sequence_bytes(size));
  return adopt(new_sequence(memory, size, 1));
}

Ref<Sequence> make_sequence(std::initializer_list<Object*> items) {
  Ref<Sequence> s = make_sequence(static_cast<std::int64_t>(items.size()));
  std::int64_t i = 0;
  for (Object* item : items) {
    take_hold(*item);
    s->items[i++] = item;
  }
  return s;
}

Sequence& make_permanent_sequence(std::int64_t size) {
  return *new_sequence(allocate_permanent(sequence_bytes(size)), size, immortal_holds);
}

Sequence& empty_sequence() {
  static Sequence& empty = make_permanent_sequence(0);
  return empty;
}

void set_item(Sequence& s, std::int64_t i, Ref<Object> item) {
  assert(i >= 0 && i < s.size);
  Object* old = std::exchange(s.items[i], item.leak());
  give_up_hold_if_any(old);
}

Ref<SequenceCursor> make_cursor(Sequence& s) {
  auto* c = static_cast<SequenceCursor*>(cursors.take());
  init_header(*c, SequenceCursor::kind);
  take_hold(s);
  c->sequence = &s;
  c->index = 0;
  return adopt(c);
}

Ref<Object> fetch_next(ThreadState& ts, Object& cursor) {
  if (cursor.kind->next == nullptr) {
    TextBuilder message;
    message.append_quoted(cursor.kind->name);
    message.append(" value is not a cursor");
    return raise(ts, errors().type, message.view());
  }
  Object* item = cursor.kind->next(ts, cursor);
  if (item != nullptr) {
    // An item beside a pending error would hide that error: the fetch fails.
    if (!error_pending(ts)) return adopt(item);
    give_up_hold(*item);
    return nullptr;
  }
  if (error_is(ts, errors().end_of_iteration)) clear_error(ts);
  return nullptr;
}

}  // namespace rt
