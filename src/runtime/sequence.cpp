// Fixed sequences, the sequence cursor's kind, the shapes that the inline
// makers leave out, and the general fetch for cursors of any kind.
//
// Invariant: a sequence or cursor block is on a free list only after its last
// hold went, with every hold it kept given up.
#include "runtime/sequence.h"

#include <cstddef>

#include "runtime/memory.h"
#include "runtime/text.h"
#include "runtime/thread.h"

namespace rt {
namespace detail {

constinit FreeBlocks free_pairs = {};
constinit FreeBlocks free_cursors = {};
constinit Sequence empty_sequence_value = {{&Sequence::kind, immortal_holds}, 0, {nullptr}};

}  // namespace detail

namespace {

void release_sequence(Object& o) { release_holder(static_cast<Sequence&>(o)); }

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

void release_cursor(Object& o) { release_holder(static_cast<SequenceCursor&>(o)); }

Result<Object> next_item(ThreadState&, Object& o) { return step_cursor(static_cast<SequenceCursor&>(o)); }

Sequence* new_sequence(void* memory, std::int64_t size, intptr_t holds) {
  auto* s = static_cast<Sequence*>(memory);
  init_header(*s, Sequence::kind, holds);
  s->size = size;
  for (std::int64_t i = 0; i < size; ++i) s->items[i] = nullptr;
  return s;
}

}  // namespace

const Kind Sequence::kind = {.name = "sequence", .release = release_sequence, .write_text = write_sequence};

const Kind SequenceCursor::kind = {.name = "sequence cursor", .release = release_cursor, .next = next_item};

Ref<Sequence> detail::make_other_sequence(std::int64_t size) {
  assert(size >= 0 && size != 2);
  return adopt(new_sequence(allocate(sequence_bytes(size)), size, 1));
}

void detail::release_other_sequence(Sequence& s) {
  for (std::int64_t i = 0; i < s.size; ++i) give_up_hold_if_any(s.items[i]);
  deallocate(&s);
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
  return *new_sequence(allocate_permanent(detail::sequence_bytes(size)), size, immortal_holds);
}

Result<Object> detail::fetch_next_general(ThreadState& ts, Object& cursor) {
  if (cursor.kind->next == nullptr) {
    TextBuilder message;
    message.append_quoted(cursor.kind->name);
    message.append(" value is not a cursor");
    return raise(ts, errors().type, message.view());
  }
  Result<Object> item = cursor.kind->next(ts, cursor);
  if (item) {
    // An item beside a pending error would hide that error: the fetch fails.
    if (!error_pending(ts)) return item;
    item.take().reset();
    return nullptr;
  }
  if (error_is(ts, errors().end_of_iteration)) clear_error(ts);
  return nullptr;
}

}  // namespace rt
