// Texts: layout, the stored hash, interning, equality and the builder.
#include "runtime/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

TEST(RuntimeTexts, MadeTextIsOneBlockWithTrailingNul) {
  for (std::string s : {""s, "a"s, "with\0inside"s, std::string(1000, 'x')}) {
    rt::Ref<rt::Text> t = rt::make_text(s);
    EXPECT_EQ(t->view(), s);
    EXPECT_EQ(t->length, static_cast<std::int64_t>(s.size()));
    EXPECT_EQ(t->bytes[s.size()], '\0');
    EXPECT_EQ(t->holds, 1);
    EXPECT_FALSE(t->interned);
    EXPECT_EQ(t->hash_value, 0u);
  }
  // Held by a static so the leak checker sees it reachable when the arena is
  // used up and permanent texts come from the heap.
  static rt::Text& p = rt::make_permanent_text("kept");
  EXPECT_EQ(p.holds, rt::immortal_holds);
  EXPECT_EQ(p.view(), "kept");
}

TEST(RuntimeTexts, HashIsComputedOnceAndStored) {
  rt::Ref<rt::Text> t = rt::make_text("counted");
  std::uint64_t h = t->hash();
  EXPECT_NE(h, 0u);
  EXPECT_EQ(h, rt::Text::hash_bytes("counted"));
  EXPECT_EQ(t->hash_value, h);
  // A stored hash is what later calls return: nothing recomputes it.
  t->hash_value = 12345;
  EXPECT_EQ(t->hash(), 12345u);
}

TEST(RuntimeTexts, HashSeparatesTextsThatDifferOnlyInTrailingZeros) {
  EXPECT_NE(rt::Text::hash_bytes("a"), rt::Text::hash_bytes("a\0"s));
  EXPECT_NE(rt::Text::hash_bytes("12345678"), rt::Text::hash_bytes("12345678\0"s));
  EXPECT_NE(rt::Text::hash_bytes(""), 0u);
}

TEST(RuntimeTexts, InterningGivesOneSharedInstance) {
  rt::Text& a = rt::intern("shared name");
  EXPECT_EQ(&rt::intern("shared name"), &a);
  EXPECT_TRUE(a.interned);
  EXPECT_EQ(a.holds, rt::immortal_holds);
  EXPECT_EQ(a.hash_value, rt::Text::hash_bytes("shared name"));

  rt::Ref<rt::Text> heap = rt::make_text("shared name");
  EXPECT_EQ(&rt::intern(*heap), &a);
  EXPECT_EQ(heap->holds, 1);
  EXPECT_EQ(&rt::intern(a), &a);

  // A text seen first as a value becomes the name's instance, as a copy.
  rt::Ref<rt::Text> first = rt::make_text("first seen as a value");
  rt::Text& name = rt::intern(*first);
  EXPECT_NE(&name, first.get());
  EXPECT_TRUE(name.interned);
  EXPECT_FALSE(first->interned);
  EXPECT_EQ(&rt::intern("first seen as a value"), &name);

  EXPECT_NE(&rt::intern("shared"), &a);
  EXPECT_NE(&rt::intern(""), &a);
  EXPECT_EQ(&rt::intern(""), &rt::intern(""));
}

TEST(RuntimeTexts, TheFixedNamesAreInternedFromTheStart) {
  for (std::size_t k = 0; k < rt::fixed_count; ++k) {
    rt::Text& fixed = rt::fixed_name(k);
    EXPECT_EQ(fixed.view(), rt::fixed_names[k]);
    EXPECT_EQ(fixed.bytes[fixed.length], '\0');
    EXPECT_TRUE(fixed.interned);
    EXPECT_GE(fixed.holds, rt::immortal_holds / 2);
    EXPECT_EQ(fixed.hash_value, rt::Text::hash_bytes(rt::fixed_names[k]));
    // Interning the same bytes finds it, from a literal or from a text.
    EXPECT_EQ(&rt::intern(rt::fixed_names[k]), &fixed) << rt::fixed_names[k];
    rt::Ref<rt::Text> copy = rt::make_text(rt::fixed_names[k]);
    EXPECT_EQ(&rt::intern(*copy), &fixed);
  }
  EXPECT_EQ(&rt::name<"print">(), &rt::intern("print"));
  EXPECT_EQ(rt::fixed_name_address("@name"), &rt::intern("@name"));
  // A name written in the code that is not fixed is interned on first use, once.
  rt::Text& other = rt::name<"written in the code only">();
  EXPECT_EQ(&other, &rt::intern("written in the code only"));
  EXPECT_EQ(&rt::name<"written in the code only">(), &other);
  EXPECT_TRUE(other.interned);
}

TEST(RuntimeTexts, AJoinedTextIsItsPiecesInOrder) {
  rt::Ref<rt::Text> t = rt::make_joined_text({"dir", "/", "", "file"});
  EXPECT_EQ(t->view(), "dir/file");
  EXPECT_EQ(t->bytes[t->length], '\0');
  EXPECT_EQ(t->holds, 1);
  EXPECT_FALSE(t->interned);
  EXPECT_EQ(t->hash(), rt::Text::hash_bytes("dir/file"));
  EXPECT_EQ(rt::make_joined_text({})->view(), "");
}

TEST(RuntimeTexts, ManyNamesStayDistinctAndShared) {
  // Enough to grow the intern set twice, and little enough to leave most of
  // the permanent arena to the rest of the process.
  constexpr int n = 300;
  std::vector<rt::Text*> names;
  for (int i = 0; i < n; ++i) names.push_back(&rt::intern("name " + std::to_string(i)));
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(&rt::intern("name " + std::to_string(i)), names[i]) << i;
    ASSERT_EQ(names[i]->view(), "name " + std::to_string(i));
  }
}

TEST(RuntimeTexts, Equality) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"same", "same", true},    {"", "", true},
      {"same", "Same", false},   {"abc", "abcd", false},
      {"a\0b"s, "a\0c"s, false}, {std::string(300, 'z'), std::string(300, 'z'), true},
  };
  for (const Case& c : cases) {
    rt::Ref<rt::Text> a = rt::make_text(c.a);
    rt::Ref<rt::Text> b = rt::make_text(c.b);
    EXPECT_EQ(rt::texts_equal(*a, *b), c.equal) << c.a << " / " << c.b;
    (void)a->hash();
    EXPECT_EQ(rt::texts_equal(*a, *b), c.equal) << "one hash known: " << c.a;
    (void)b->hash();
    EXPECT_EQ(rt::texts_equal(*a, *b), c.equal) << "both hashes known: " << c.a;
    EXPECT_TRUE(rt::texts_equal(*a, *a));
    EXPECT_EQ(rt::texts_equal(rt::intern(c.a), *b), c.equal);
  }
}

const rt::Kind bare_kind = {.name = "bare"};

TEST(RuntimeTexts, BuilderFormsAndValues) {
  rt::TextBuilder b;
  b.append("n=");
  b.append_decimal(0);
  b.append(' ');
  b.append_decimal(-42);
  b.append(' ');
  b.append_decimal(std::numeric_limits<std::int64_t>::min());
  b.append(' ');
  b.append_decimal(std::numeric_limits<std::int64_t>::max());
  b.append(' ');
  b.append_quoted("it");
  b.append(' ');
  b.append_quoted("");
  b.append(' ');
  rt::Ref<rt::Text> t = rt::make_text("plain");
  b.append_value(*t);
  b.append(' ');
  rt::Object bare = {&bare_kind, rt::immortal_holds};
  b.append_value(bare);
  EXPECT_EQ(b.view(), "n=0 -42 -9223372036854775808 9223372036854775807 'it' '' plain <bare value>");

  rt::Ref<rt::Text> made = b.make();
  EXPECT_EQ(made->view(), b.view());
  EXPECT_EQ(made->holds, 1);
}

TEST(RuntimeTexts, BuilderGrowsPastItsInlineStorage) {
  rt::TextBuilder b;
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    std::string piece = "piece " + std::to_string(i) + ";";
    b.append(piece);
    expected += piece;
  }
  ASSERT_EQ(b.view(), expected);
  // Appending the builder's own contents survives the move of its storage.
  b.append(b.view());
  EXPECT_EQ(b.view(), expected + expected);

  rt::TextBuilder exact;
  exact.append(std::string(256, 'a'));
  exact.append('b');
  EXPECT_EQ(exact.view(), std::string(256, 'a') + "b");
}

}  // namespace
