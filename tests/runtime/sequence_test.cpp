// Fixed sequences, their cursor, and the fetch that walks any cursor: the holds each keeps and gives
// up, exhaustion (plain or by the end-of-iteration signal), failures, and the recycling of pairs and
// cursors.
#include "runtime/sequence.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "runtime/memory.h"
#include "runtime/text.h"
#include "runtime/thread.h"
#include "support/error_assert.h"

namespace {

// A cursor of a test-only kind whose every step ends as the test set it up: an item, or nothing
// with a given error (or none) left pending.
struct ScriptedCursor : rt::Object {
  static const rt::Kind kind;
  rt::Object* item;           // handed out with a new hold, or null
  rt::ErrorKind* error_kind;  // raised by the step, or null
};

rt::Result<> scripted_next(rt::ThreadState& ts, rt::Object& o) {
  auto& c = static_cast<ScriptedCursor&>(o);
  if (c.error_kind != nullptr) rt::raise(ts, *c.error_kind, "from the cursor");
  if (c.item == nullptr) return nullptr;
  return rt::share(*c.item);
}

void release_never(rt::Object&) { ADD_FAILURE() << "a scripted cursor was released"; }

const rt::Kind ScriptedCursor::kind = {
    .name = "scripted cursor", .release = release_never, .next = scripted_next};

ScriptedCursor scripted(rt::Object* item, rt::ErrorKind* error_kind) {
  ScriptedCursor c;
  rt::init_header(c, ScriptedCursor::kind, rt::immortal_holds);
  c.item = item;
  c.error_kind = error_kind;
  return c;
}

// An error kind derived from the end-of-iteration signal.
rt::ErrorKind derived_end{
    {&rt::ErrorKind::kind, rt::immortal_holds}, "derived end", &rt::errors().end_of_iteration};

TEST(RuntimeSequences, SequenceHoldsItsItemsAndGivesThemUp) {
  rt::Ref<rt::Text> a = rt::make_text("a");
  rt::Ref<rt::Text> b = rt::make_text("b");
  {
    rt::Ref<rt::Sequence> s = rt::make_sequence({a.get(), b.get()});
    EXPECT_EQ(s->size, 2);
    EXPECT_EQ(s->items[0], a.get());
    EXPECT_EQ(s->items[1], b.get());
    EXPECT_EQ(a->holds, 2);
    // set_item takes over the caller's hold and gives up the item it replaces.
    rt::set_item(*s, 1, rt::make_text("c"));
    EXPECT_EQ(b->holds, 1);
  }
  EXPECT_EQ(a->holds, 1);
}

TEST(RuntimeSequences, CursorYieldsInOrderThenLetsGoOfItsSequenceAtOnce) {
  rt::ThreadState ts;
  rt::Ref<rt::Text> a = rt::make_text("a");
  rt::Ref<rt::Text> b = rt::make_text("b");
  rt::Ref<rt::Sequence> s = rt::make_sequence({a.get(), b.get()});
  rt::Ref<rt::Object> cursor = rt::make_cursor(*s);
  EXPECT_EQ(s->holds, 2);

  rt::Ref<rt::Object> first = rt::fetch_next(ts, *cursor);
  rt::Ref<rt::Object> second = rt::fetch_next(ts, *cursor);
  EXPECT_EQ(first.get(), a.get());
  EXPECT_EQ(second.get(), b.get());
  EXPECT_EQ(a->holds, 3);  // ours, the sequence's, the fetched one

  EXPECT_FALSE(rt::fetch_next(ts, *cursor));
  EXPECT_TRUE(no_error_pending(ts));
  EXPECT_EQ(s->holds, 1) << "an exhausted cursor keeps no hold on its sequence";
  // Exhausted stays exhausted.
  EXPECT_FALSE(rt::fetch_next(ts, *cursor));
  EXPECT_TRUE(no_error_pending(ts));
}

TEST(RuntimeSequences, CursorKeepsItsSequenceAlive) {
  rt::ThreadState ts;
  rt::Ref<rt::Text> a = rt::make_text("a");
  rt::Ref<rt::Object> cursor;
  {
    rt::Ref<rt::Sequence> s = rt::make_sequence({a.get()});
    cursor = rt::make_cursor(*s);
  }
  rt::Ref<rt::Object> item = rt::fetch_next(ts, *cursor);
  EXPECT_EQ(item.get(), a.get());
  cursor.reset();  // the cursor and with it the sequence go: only our two holds remain
  EXPECT_EQ(a->holds, 2);
}

TEST(RuntimeSequences, EmptySequenceIsSharedAndYieldsNothing) {
  rt::ThreadState ts;
  EXPECT_EQ(&rt::empty_sequence(), &rt::empty_sequence());
  EXPECT_EQ(rt::empty_sequence().size, 0);
  rt::Ref<rt::Object> cursor = rt::make_cursor(rt::empty_sequence());
  EXPECT_FALSE(rt::fetch_next(ts, *cursor));
  EXPECT_TRUE(no_error_pending(ts));
}

TEST(RuntimeSequences, FetchEndsOnNothingOrTheEndOfIterationSignal) {
  struct Case {
    const char* name;
    rt::ErrorKind* raised;
  };
  const Case cases[] = {
      {"nothing, no error", nullptr},
      {"end-of-iteration signal", &rt::errors().end_of_iteration},
      {"a kind derived from it", &derived_end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::ThreadState ts;
    ScriptedCursor cursor = scripted(nullptr, c.raised);
    EXPECT_FALSE(rt::fetch_next(ts, cursor));
    EXPECT_TRUE(no_error_pending(ts)) << "exhaustion leaves the error state clear";
  }
}

TEST(RuntimeSequences, FetchFailures) {
  rt::Ref<rt::Text> item = rt::make_text("item");
  struct Case {
    const char* name;
    rt::Object* item;
    rt::ErrorKind* raised;
  };
  const Case cases[] = {
      {"another error", nullptr, &rt::errors().type},
      // An item beside a pending error is no item: the error wins and the item's hold is given up.
      {"an item beside an error", item.get(), &rt::errors().runtime},
      {"an item beside the end signal", item.get(), &rt::errors().end_of_iteration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::ThreadState ts;
    ScriptedCursor cursor = scripted(c.item, c.raised);
    EXPECT_FALSE(rt::fetch_next(ts, cursor));
    EXPECT_TRUE(error_pending_with(ts, *c.raised, "from the cursor"));
    EXPECT_EQ(item->holds, 1);
    rt::clear_error(ts);
  }
}

TEST(RuntimeSequences, FetchFromAValueThatIsNoCursorIsATypeError) {
  rt::ThreadState ts;
  rt::Ref<rt::Text> text = rt::make_text("not a cursor");
  EXPECT_FALSE(rt::fetch_next(ts, *text));
  EXPECT_TRUE(error_pending_with(ts, rt::errors().type, "'text' value is not a cursor"));
  rt::clear_error(ts);
}

TEST(RuntimeSequences, PairsAndCursorsAreRecycled) {
  rt::Object* pair_memory = nullptr;
  rt::Object* cursor_memory = nullptr;
  rt::Ref<rt::Text> a = rt::make_text("a");
  {
    rt::Ref<rt::Sequence> pair = rt::make_sequence({a.get(), a.get()});
    rt::Ref<rt::Object> cursor = rt::make_cursor(*pair);
    pair_memory = pair.get();
    cursor_memory = cursor.get();
  }
  rt::Ref<rt::Sequence> pair = rt::make_sequence(2);
  rt::Ref<rt::Object> cursor = rt::make_cursor(*pair);
  EXPECT_EQ(pair.get(), pair_memory);
  EXPECT_EQ(cursor.get(), cursor_memory);
  // A recycled pair starts empty.
  EXPECT_EQ(pair->items[0], nullptr);
  EXPECT_EQ(pair->items[1], nullptr);
  EXPECT_EQ(a->holds, 1);
}

TEST(RuntimeSequences, EveryPairAndCursorGivenBackIsRecycled) {
  constexpr int count = 12;
  std::set<rt::Object*> given_back;
  {
    std::vector<rt::Ref<rt::Sequence>> pairs;
    std::vector<rt::Ref<rt::SequenceCursor>> cursors;
    for (int k = 0; k < count; ++k) {
      pairs.push_back(rt::make_sequence(2));
      cursors.push_back(rt::make_cursor(*pairs.back()));
      given_back.insert(pairs.back().get());
      given_back.insert(cursors.back().get());
    }
  }
  std::vector<rt::Ref<rt::Sequence>> pairs;
  std::vector<rt::Ref<rt::SequenceCursor>> cursors;
  for (int k = 0; k < count; ++k) {
    pairs.push_back(rt::make_sequence(2));
    cursors.push_back(rt::make_cursor(*pairs.back()));
    EXPECT_EQ(given_back.erase(pairs.back().get()), 1u);
    EXPECT_EQ(given_back.erase(cursors.back().get()), 1u);
    EXPECT_EQ(pairs.back()->holds, 2);
    EXPECT_EQ(cursors.back()->index, 0);
  }
}

// With an error pending before the fetch, a sequence cursor fails like any other: the error stays, and
// the item stepped over keeps no extra hold. A pending end-of-iteration signal at exhaustion is cleared.
TEST(RuntimeSequences, FetchFromASequenceCursorWithAnErrorAlreadyPending) {
  rt::ThreadState ts;
  rt::Ref<rt::Text> a = rt::make_text("a");
  rt::Ref<rt::Sequence> s = rt::make_sequence({a.get()});
  rt::Ref<rt::SequenceCursor> cursor = rt::make_cursor(*s);
  rt::raise(ts, rt::errors().runtime, "already pending");
  EXPECT_FALSE(rt::fetch_next(ts, *cursor));
  EXPECT_TRUE(error_pending_with(ts, rt::errors().runtime, "already pending"));
  EXPECT_EQ(a->holds, 2);  // ours and the sequence's
  rt::clear_error(ts);

  rt::raise(ts, rt::errors().end_of_iteration, "end");
  EXPECT_FALSE(rt::fetch_next(ts, static_cast<rt::Object&>(*cursor)));
  EXPECT_TRUE(no_error_pending(ts));
  EXPECT_EQ(s->holds, 1) << "the exhausted cursor let go of its sequence";
}

}  // namespace
