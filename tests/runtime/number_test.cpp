// Integers exact at any size, their decimal text, the shared small values,
// in-place adds that only ever write into a lone value, Floats, and the type
// errors of adds no kind offers.
#include "runtime/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include "runtime/add.h"
#include "runtime/error.h"
#include "runtime/text.h"
#include "runtime/thread.h"

namespace rt {
namespace {

// The adds with their results held, so that a test that only looks at a sum gives its hold back.
Ref<Object> plus(ThreadState& ts, Object& left, Object& right) { return add(ts, left, right); }
// With `left_alone` true the sum may be written into left itself and the returned Ref may lead to
// that same object, so a caller must not count on left keeping its value.
Ref<Object> plus_in_place(ThreadState& ts, Object& left, Object& right, bool left_alone) {
  return add_in_place(ts, left, right, left_alone);
}

class RuntimeNumbers : public ::testing::Test {
 protected:
  // The pending error belongs to the thread and not to the test, so one left behind would show up
  // in the next test.
  void TearDown() override { clear_error(ts); }

  // A text that does not parse is recorded as a failure, but the empty Ref is still handed back.
  static Ref<Integer> num(std::string_view decimal) {
    Ref<Integer> i = parse_integer(decimal);
    EXPECT_TRUE(i) << decimal;
    return i;
  }
  // Goes through the kind's own write_text entry, so it works for Integers and Floats alike but
  // not for the test kinds below, whose entry is null.
  static std::string text_of(Object& o) {
    TextBuilder b;
    o.kind->write_text(o, b);
    return std::string(b.view());
  }
  // Calls the Integer writer directly, without the kind. The round-trip test compares both ways.
  static std::string decimal(const Integer& i) {
    TextBuilder b;
    write_decimal(i, b);
    return std::string(b.view());
  }
  // The Integer a value is, checked.
  static Integer& integer(const Ref<Object>& o) {
    // The reference handed back carries no hold. It stays good only while the Ref passed in lives,
    // which for a temporary means until the end of the full expression.
    EXPECT_TRUE(o);
    EXPECT_TRUE(is<Integer>(*o));
    return as<Integer>(*o);
  }

  ThreadState& ts = main_thread();
};

// --- exact sums --------------------------------------------------------------

struct SumCase {
  // Decimal strings, because many of these values do not fit any built-in integer type.
  const char* left;
  const char* right;
  const char* sum;
};

// The large cases sit where a limb fills or empties. 18446744073709551615 is 2^64 - 1, so adding 1
// carries into a second limb; 340282366920938463463374607431768211456 is 2^128, so taking 1 away
// borrows through both limbs below the top one.
const SumCase sum_cases[] = {
    {"5", "1", "6"},
    {"0", "0", "0"},
    {"256", "1", "257"},
    {"-6", "1", "-5"},
    {"3", "-10", "-7"},
    {"-100", "-200", "-300"},
    {"9223372036854775807", "1", "9223372036854775808"},
    {"-9223372036854775808", "-1", "-9223372036854775809"},
    {"18446744073709551615", "1", "18446744073709551616"},
    {"18446744073709551616", "2", "18446744073709551618"},
    {"18446744073709551615", "18446744073709551615", "36893488147419103230"},
    {"-18446744073709551617", "1", "-18446744073709551616"},
    {"-18446744073709551616", "18446744073709551616", "0"},
    {"18446744073709551616", "-1", "18446744073709551615"},
    {"-18446744073709551616", "18446744073709551617", "1"},
    {"340282366920938463463374607431768211455", "1", "340282366920938463463374607431768211456"},
    {"340282366920938463463374607431768211456", "-1", "340282366920938463463374607431768211455"},
    {"340282366920938463463374607431768211456", "-340282366920938463463374607431768211455", "1"},
    {"-99999999999999999999999999999999999999", "-1", "-100000000000000000000000000000000000000"},
    {"-340282366920938463463374607431768211456", "18446744073709551616",
     "-340282366920938463444927863358058659840"},
    // (2^128 + 5*2^64) - (5*2^64 + 1): the borrow of the lowest limb passes through equal middle limbs.
    {"340282366920938463555608327800315969536", "-92233720368547758081",
     "340282366920938463463374607431768211455"},
};

TEST_F(RuntimeNumbers, SumsAreExactInEitherOrderAndInPlace) {
  for (const SumCase& c : sum_cases) {
    SCOPED_TRACE(std::string(c.left) + " + " + c.right);
    Ref<Integer> expected = num(c.sum);
    Ref<Integer> a = num(c.left);
    Ref<Integer> b = num(c.right);
    // Both orders are tried, because operands of different length or sign may be treated
    // differently depending on which one stands on the left.
    for (auto [l, r] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
      Ref<Object> s = plus(ts, *l, *r);
      EXPECT_EQ(decimal(integer(s)), c.sum);
      EXPECT_EQ(compare(integer(s), *expected), 0);
      // An equal hash also shows that a shrunken sum keeps no trace of its longer operands, since
      // `expected` was parsed straight from its text.
      EXPECT_EQ(integer_hash(integer(s)), integer_hash(*expected));
    }
    // A lone left operand may take the result into its own storage.
    Ref<Object> lone = plus_in_place(ts, *num(c.left), *b, true);
    EXPECT_EQ(decimal(integer(lone)), c.sum);
    EXPECT_EQ(compare(integer(lone), *expected), 0);
    // `a` and `b` served in every plain sum, and `b` also as the right operand in place, so
    // neither may have changed.
    EXPECT_EQ(decimal(*a), c.left);
    EXPECT_EQ(decimal(*b), c.right);
  }
}

TEST_F(RuntimeNumbers, SumOfAValueWithItself) {
  Ref<Integer> a = num("18446744073709551615");
  Ref<Object> s = plus(ts, *a, *a);
  EXPECT_EQ(decimal(integer(s)), "36893488147419103230");
  Ref<Integer> big = num("-340282366920938463463374607431768211455");
  // Both operands are one object, so a write into left changes right as well. The sum must not
  // read a limb again after overwriting it.
  Ref<Object> t = plus_in_place(ts, *big, *big, true);
  EXPECT_EQ(decimal(integer(t)), "-680564733841876926926749214863536422910");
}

// --- small values ------------------------------------------------------------

TEST_F(RuntimeNumbers, SmallResultsAreTheSharedInstances) {
  Integer& six = small_integer(6);
  EXPECT_EQ(&small_integer(6), &six);
  // Shared values carry this fixed figure in place of a real count. The last line of the test
  // checks that the use in between has not moved it.
  EXPECT_EQ(six.holds, immortal_holds);
  EXPECT_EQ(make_integer(6).get(), &six);
  EXPECT_EQ(make_integer(-5).get(), &small_integer(-5));
  EXPECT_EQ(make_integer(256).get(), &small_integer(256));
  // Both temporaries live until the end of the statement, so two separate objects cannot share an
  // address here.
  EXPECT_NE(make_integer(257).get(), make_integer(257).get());
  EXPECT_NE(make_integer(-6).get(), make_integer(-6).get());

  Integer& zero = small_integer(0);
  Integer& one = small_integer(1);
  EXPECT_EQ(plus(ts, small_integer(5), one).get(), &six);
  EXPECT_EQ(plus_in_place(ts, zero, one, false).get(), &one);
  EXPECT_EQ(plus_in_place(ts, one, six, false).get(), &small_integer(7));
  // Results that shrink to a small value give way to the shared one.
  EXPECT_EQ(plus(ts, *num("18446744073709551616"), *num("-18446744073709551615")).get(), &small_integer(1));
  // The left operand is a lone value with room for the result, yet 300 - 299 = 1 must come back as
  // the shared 1 and not as a private copy of it.
  EXPECT_EQ(plus_in_place(ts, *num("300"), *num("-299"), true).get(), &small_integer(1));
  // There is no negative zero among Integers: the sign is dropped and the shared 0 comes back.
  EXPECT_EQ(parse_integer("-0").get(), &small_integer(0));
  EXPECT_EQ(six.holds, immortal_holds);
}

// Sums of two shared small values at the edges of their range: inside it the result is the shared
// instance, whichever way the sum is found; outside it a new value, exact. No hold is lost or kept.
TEST_F(RuntimeNumbers, SumsOfSmallValuesAtTheEdgesOfTheirRange) {
  struct Case {
    std::int64_t left;
    std::int64_t right;
  };
  // The sums fall on both sides of each edge: -5 + 0 = -5 and 251 + 5 = 256 are the outermost
  // shared values, while -5 + -1 = -6 and 256 + 1 = 257 are the first outside.
  const Case cases[] = {
      {0, 0},   {5, 1},   {-5, 0},  {0, -5},   {-5, -1},   {-3, -3},   {256, 0},  {0, 256},
      {255, 1}, {256, 1}, {251, 5}, {256, -5}, {128, 128}, {256, 256}, {-5, 256}, {-5, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.left) + " + " + std::to_string(c.right));
    std::int64_t sum = c.left + c.right;
    bool shared = sum >= -5 && sum <= 256;
    Integer& l = small_integer(c.left);
    Integer& r = small_integer(c.right);
    // Form 0 is the plain add, form 1 the in-place add with left declared not alone, form 2 the
    // same with left declared alone.
    for (int form = 0; form < 3; ++form) {
      {
        // Held in an inner scope, so the result has been given back before the hold counts below
        // are read; a release that counted a shared value down would show there.
        Ref<Object> s = form == 0 ? plus(ts, l, r) : plus_in_place(ts, l, r, form == 2);
        std::int64_t value = 0;
        ASSERT_TRUE(to_int64(integer(s), value));
        EXPECT_EQ(value, sum);
        if (shared) {
          EXPECT_EQ(s.get(), &small_integer(sum));
        } else {
          EXPECT_EQ(s->holds, 1) << "a new value, the caller's alone";
        }
      }
      EXPECT_EQ(l.holds, immortal_holds);
      EXPECT_EQ(r.holds, immortal_holds);
      if (shared) {
        EXPECT_EQ(small_integer(sum).holds, immortal_holds);
      }
    }
  }
}

// --- in place ----------------------------------------------------------------

TEST_F(RuntimeNumbers, InPlaceWritesIntoALoneValue) {
  // As a loop counter is used: the caller's one hold is replaced by the result.
  Ref<Object> counter = make_integer(1000);
  // A bare address for comparison only. A second Ref would add a hold, and the value would then no
  // longer be alone.
  Object* storage = counter.get();
  // The assignment drops the counter's old hold once the result is in place, so the value has a
  // single holder again before each round: 1000, 1001, 1002, 1003.
  for (int k = 0; k < 3; ++k) counter = plus_in_place(ts, *counter, small_integer(1), true);
  EXPECT_EQ(counter.get(), storage);
  EXPECT_EQ(decimal(integer(counter)), "1003");

  Ref<Object> big = num("340282366920938463463374607431768211455");  // 2^128 - 1: two limbs, room for three
  storage = big.get();
  // 2^128 - 1 + 5 = 2^128 + 4 needs the third limb, and the storage has room for it, so the value
  // stays where it is.
  big = plus_in_place(ts, *big, small_integer(5), true);
  EXPECT_EQ(big.get(), storage);
  EXPECT_EQ(decimal(integer(big)), "340282366920938463463374607431768211460");
  // Shrinks from three limbs to one without moving. The result of 300 is chosen above 256, as a
  // smaller one would give way to a shared value.
  big = plus_in_place(ts, *big, *num("-340282366920938463463374607431768211160"), true);
  EXPECT_EQ(big.get(), storage);
  EXPECT_EQ(decimal(integer(big)), "300");
}

TEST_F(RuntimeNumbers, InPlaceGrowsIntoANewValueWhenStorageIsShort) {
  // This value lies below 2^64 and fills one limb. Its double, 19999999999999999998, lies above
  // 2^64 and needs a second limb, for which there is no room.
  Ref<Integer> one_limb = num("9999999999999999999");
  Ref<Object> r = plus_in_place(ts, *one_limb, *one_limb, true);
  EXPECT_NE(r.get(), one_limb.get());
  EXPECT_EQ(decimal(integer(r)), "19999999999999999998");
  // The operand must come through whole: nothing may be written into it before the lack of room is
  // known.
  EXPECT_EQ(decimal(*one_limb), "9999999999999999999");
}

TEST_F(RuntimeNumbers, InPlaceNeverWritesIntoASharedValue) {
  Integer& zero = small_integer(0);
  Integer& one = small_integer(1);
  // Even told they are alone, immortal values keep their value.
  EXPECT_EQ(decimal(integer(plus_in_place(ts, zero, one, true))), "1");
  // Writing the 2 into left would change the shared 1 for every user in the process.
  EXPECT_EQ(decimal(integer(plus_in_place(ts, one, one, true))), "2");
  EXPECT_EQ(decimal(zero), "0");
  EXPECT_EQ(decimal(one), "1");
  // An immortal Integer past the shared ones, as a constant would be.
  static Integer& constant = *parse_integer("100000000000000000000000").leak();
  // The Ref gave up its hold through leak(), so none will count this object down later, and the
  // fixed figure can be set by hand.
  constant.holds = immortal_holds;
  EXPECT_EQ(decimal(integer(plus_in_place(ts, constant, one, true))), "100000000000000000000001");
  EXPECT_EQ(decimal(constant), "100000000000000000000000");

  // The second hold has to protect the value even when the caller says it is alone, so the flag by
  // itself is not enough to allow a write.
  for (bool alone : {false, true}) {
    Ref<Integer> a = make_integer(1000);
    Ref<Integer> other = a;  // a second hold
    Ref<Object> r = plus_in_place(ts, *a, one, alone);
    EXPECT_NE(r.get(), a.get());
    EXPECT_EQ(decimal(integer(r)), "1001");
    EXPECT_EQ(decimal(*other), "1000");
  }
}

// --- decimal text and conversions --------------------------------------------

TEST_F(RuntimeNumbers, DecimalTextRoundTrips) {
  // The edges of 64 bits with either sign, and values of 19 and 20 digits. The long one with zeros
  // between its two ones would show padding lost where a number is written piece by piece.
  const char* values[] = {
      "0",
      "-1",
      "-5",
      "256",
      "9223372036854775807",
      "-9223372036854775808",
      "18446744073709551616",
      "10000000000000000000",
      "-9999999999999999999",
      "100000000000000000000000000000000000001",
      "-340282366920938463463374607431768211456",
      "123456789012345678901234567890123456789012345678901234567890",
  };
  for (const char* v : values) {
    Ref<Integer> i = num(v);
    EXPECT_EQ(decimal(*i), v);
    EXPECT_EQ(text_of(*i), v);
  }
  // Leading zeros are accepted and dropped, and a zero with a minus sign loses the sign.
  EXPECT_EQ(decimal(*num("-000")), "0");
  EXPECT_EQ(decimal(*num("00018446744073709551616")), "18446744073709551616");
  // The lowest 64-bit value has no positive counterpart of its own type, so its magnitude cannot
  // be found by plain negation.
  EXPECT_EQ(decimal(*make_integer(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(decimal(*make_integer(-257)), "-257");
}

TEST_F(RuntimeNumbers, BadDecimalTextGivesNoValue) {
  // A sign needs digits after it, a plus sign is not accepted, spaces are not skipped, and a good
  // beginning such as the 12 of "12a" does not count.
  for (const char* bad : {"", "-", "+5", " 1", "1 ", "12a", "--1", "1-"}) {
    EXPECT_FALSE(parse_integer(bad)) << '"' << bad << '"';
  }
}

TEST_F(RuntimeNumbers, ToInt64AtTheEdges) {
  struct Case {
    const char* text;
    bool fits;
    std::int64_t value;
  };
  // 9223372036854775808 is 2^63: with a minus sign it just fits, without one it is one too large.
  const Case cases[] = {
      {"0", true, 0},
      {"-5", true, -5},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"18446744073709551616", false, 0},
  };
  for (const Case& c : cases) {
    std::int64_t out = 0;
    EXPECT_EQ(to_int64(*num(c.text), out), c.fits) << c.text;
    // When the value does not fit, what is left in `out` is not looked at, so callers have only
    // the returned flag to go by.
    if (c.fits) {
      EXPECT_EQ(out, c.value) << c.text;
    }
  }
}

TEST_F(RuntimeNumbers, CompareOrdersBySignThenMagnitude) {
  // The order of this list is the expectation itself: a new value must go in at its sorted place,
  // and only once.
  const char* ascending[] = {"-340282366920938463463374607431768211456",
                             "-18446744073709551616",
                             "-18446744073709551615",
                             "-1",
                             "0",
                             "1",
                             "18446744073709551615",
                             "18446744073709551616",
                             "18446744073709551617",
                             "340282366920938463463374607431768211456"};
  const std::size_t n = std::size(ascending);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      // The expected sign comes from the two positions alone, so each pair is tried both ways
      // round and each value against an equal one parsed separately.
      int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(compare(*num(ascending[i]), *num(ascending[j])), expected)
          << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST_F(RuntimeNumbers, EqualValuesHashAlikeHoweverMade) {
  EXPECT_EQ(integer_hash(*make_integer(1000)), integer_hash(*num("1000")));
  EXPECT_EQ(integer_hash(*make_integer(1000)),
            integer_hash(integer(plus(ts, *num("999"), small_integer(1)))));
  // A sum that shrinks from three limbs to one.
  Ref<Object> shrunk = plus(ts, *num("340282366920938463463374607431768211456"),
                            *num("-340282366920938463463374607431768210456"));
  // 2^128 less 340282366920938463463374607431768210456 leaves 1000. The two limbs no longer in use
  // must not count towards the hash.
  EXPECT_EQ(integer_hash(integer(shrunk)), integer_hash(*make_integer(1000)));
  EXPECT_NE(integer_hash(*num("1000")), integer_hash(*num("-1000")));
}

// --- type errors and dispatch ------------------------------------------------

void release_nothing(Object&) {}

// Called with the operands in the order they were written, whichever side's kind offers it, so it
// has to find out which one is its own.
AddResult absorb(ThreadState&, Object& left, Object& right) {
  // If both operands are of this kind, left is chosen.
  Object& self = left.kind->add == absorb ? left : right;
  return share(self);
}

// Fails with an error of its own, which differs from saying that the operands do not suit.
AddResult fail_add(ThreadState& ts, Object&, Object&) { return raise(ts, errors().runtime, "boom"); }

// The null entries stand for operations the kind does not offer. With no in-place add, the plain
// one is used, and with `add_op` null there is none at all.
constexpr Kind test_kind(const char* name, AddResult (*add_op)(ThreadState&, Object&, Object&)) {
  return Kind{.name = name,
              .base = nullptr,
              .release = release_nothing,
              .add = add_op,
              .add_in_place = nullptr,
              .next = nullptr,
              .write_text = nullptr,
              .get_field = nullptr,
              .set_field = nullptr,
              .call = nullptr};
}

const Kind widget_kind = test_kind("widget", nullptr);
const Kind absorber_kind = test_kind("absorber", absorb);
const Kind failing_kind = test_kind("failing", fail_add);

class RuntimeNumbersDispatch : public RuntimeNumbers {
 protected:
  // These are members of the fixture and not pooled blocks. The immortal figure keeps a dropped
  // Ref from trying to release them.
  Object widget{&widget_kind, immortal_holds};
  Object absorber{&absorber_kind, immortal_holds};
  Object failing{&failing_kind, immortal_holds};
};

TEST_F(RuntimeNumbersDispatch, NoKindOffersAnAddGivesTheTypeError) {
  Integer& one = small_integer(1);
  EXPECT_FALSE(plus(ts, widget, one));
  EXPECT_TRUE(error_is(ts, errors().type));
  EXPECT_EQ(pending_message(ts), "unsupported operand type(s) for +: 'widget' and 'int'");

  // The error of the call above has not been cleared, so this also shows that a new error takes
  // the place of a pending one. The operator in its message is now +=.
  EXPECT_FALSE(plus_in_place(ts, one, widget, true));
  EXPECT_TRUE(error_is(ts, errors().type));
  EXPECT_EQ(pending_message(ts), "unsupported operand type(s) for +=: 'int' and 'widget'");

  EXPECT_FALSE(plus(ts, widget, widget));
  EXPECT_EQ(pending_message(ts), "unsupported operand type(s) for +: 'widget' and 'widget'");

  Ref<Float> half = make_float(0.5);
  EXPECT_FALSE(plus_in_place(ts, *half, widget, true));
  EXPECT_EQ(pending_message(ts), "unsupported operand type(s) for +=: 'float' and 'widget'");
  // Left was declared alone, but a failed add must not have touched it.
  EXPECT_EQ(half->value, 0.5);
}

TEST_F(RuntimeNumbersDispatch, RightKindsAddRunsWhenLeftDeclines) {
  Integer& one = small_integer(1);
  // The Integer's add declines the absorber, after which the right operand's kind is asked.
  EXPECT_EQ(plus(ts, one, absorber).get(), &absorber);
  EXPECT_EQ(plus(ts, absorber, one).get(), &absorber);
  // No in-place add of its own: the plain adds stand in.
  EXPECT_EQ(plus_in_place(ts, absorber, one, true).get(), &absorber);
  EXPECT_EQ(plus_in_place(ts, one, absorber, true).get(), &absorber);
  // Declining is no error: the attempts that came to nothing on the way must leave nothing
  // pending.
  EXPECT_FALSE(error_pending(ts));
}

TEST_F(RuntimeNumbersDispatch, AFailingAddEndsWithItsOwnError) {
  // The error raised by the right kind's add stands as it is and is not replaced by the type error
  // for unsupported operands.
  EXPECT_FALSE(plus(ts, small_integer(1), failing));
  EXPECT_TRUE(error_is(ts, errors().runtime));
  EXPECT_EQ(pending_message(ts), "boom");
  // Now the failing kind stands on the left and has no in-place add, so the plain add is reached
  // and its error ends the matter.
  EXPECT_FALSE(plus_in_place(ts, failing, small_integer(1), true));
  EXPECT_EQ(pending_message(ts), "boom");
}

// --- Floats ------------------------------------------------------------------

double float_value(const Ref<Object>& o) {
  EXPECT_TRUE(o);
  EXPECT_TRUE(is<Float>(*o));
  // Hands the number back by value, so the Ref passed in may be a temporary.
  return as<Float>(*o).value;
}

TEST_F(RuntimeNumbers, FloatSumsWithFloatsAndIntegersOnEitherSide) {
  Ref<Float> a = make_float(1.5);
  Ref<Float> b = make_float(2.25);
  EXPECT_EQ(float_value(plus(ts, *a, *b)), 3.75);
  EXPECT_EQ(float_value(plus(ts, *a, small_integer(2))), 3.5);
  EXPECT_EQ(float_value(plus(ts, small_integer(2), *a)), 3.5);
  // An Integer cannot take a Float result into its storage, so being declared alone changes
  // nothing; the last line checks that the shared 2 is still 2.
  EXPECT_EQ(float_value(plus_in_place(ts, small_integer(2), *a, true)), 3.5);
  // An exact comparison is right here: both sides come from the same double addition, rounding
  // error included.
  EXPECT_EQ(float_value(plus(ts, *make_float(0.1), *make_float(0.2))), 0.1 + 0.2);
  EXPECT_EQ(decimal(small_integer(2)), "2");
}

TEST_F(RuntimeNumbers, LargeIntegersRoundOnceToTheNearestFloat) {
  struct Case {
    const char* integer;
    double expected;
  };
  // Just above 2^64 doubles lie 4096 apart. 2^64 + 2048 is halfway and goes to the even neighbour
  // 2^64, but one more has to go up to 2^64 + 4096. Rounding in two stages would lose that last 1
  // and give the lower value.
  const Case cases[] = {
      {"9007199254740993", 9007199254740992.0},          // 2^53 + 1: tie, to even
      {"18446744073709553664", 18446744073709551616.0},  // 2^64 + 2^11: tie, to even
      {"18446744073709553665", 18446744073709555712.0},  // one above the tie: up
      {"-18446744073709553665", -18446744073709555712.0},
      {"340282366920938463463374607431768211455", 340282366920938463463374607431768211456.0},
  };
  Ref<Float> zero = make_float(0.0);
  for (const Case& c : cases) {
    // Adding 0.0 forces the conversion and leaves its result unchanged, so the sum shows the
    // rounding alone.
    EXPECT_EQ(float_value(plus(ts, *num(c.integer), *zero)), c.expected) << c.integer;
  }
  // 10^400 lies far beyond the largest double, about 1.8 * 10^308. The add must then fail with a
  // runtime error and not give infinity.
  std::string huge = "1" + std::string(400, '0');
  EXPECT_FALSE(plus(ts, *zero, *num(huge)));
  EXPECT_TRUE(error_is(ts, errors().runtime));
}

TEST_F(RuntimeNumbers, FloatInPlaceWritesOnlyIntoALoneValue) {
  Ref<Object> lone = make_float(1.0);
  Object* storage = lone.get();
  lone = plus_in_place(ts, *lone, *make_float(0.5), true);
  EXPECT_EQ(lone.get(), storage);
  EXPECT_EQ(float_value(lone), 1.5);
  // An Integer on the right is converted, and the sum still goes into the lone Float's storage.
  lone = plus_in_place(ts, *lone, small_integer(1), true);
  EXPECT_EQ(lone.get(), storage);
  EXPECT_EQ(float_value(lone), 2.5);

  Ref<Float> shared = make_float(1.0);
  Ref<Float> other = shared;
  // As with Integers, a second hold forbids the write whatever the flag says, so `other` keeps its
  // 1.0.
  for (bool alone : {false, true}) {
    Ref<Object> s = plus_in_place(ts, *shared, *make_float(0.5), alone);
    EXPECT_NE(s.get(), shared.get());
    EXPECT_EQ(float_value(s), 1.5);
    EXPECT_EQ(other->value, 1.0);
  }
}

TEST_F(RuntimeNumbers, FloatTextIsTheShortestThatReadsBack) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole values keep a ".0", which tells them from Integers. The exponent form begins at 1e16 and
  // again below 0.0001, with at least two exponent digits. 0.1 + 0.2 needs all 17 digits, as a
  // shorter text would read back as another double.
  const Case cases[] = {
      {3.0, "3.0"},
      {-2.0, "-2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100000.0, "100000.0"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-05, "1e-05"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const Case& c : cases) {
    Ref<Float> f = make_float(c.value);
    // Compared as text, because comparing numbers would fail for nan, which is not equal to
    // itself, and would not tell -0.0 from 0.0.
    EXPECT_EQ(text_of(*f), c.text);
  }
}

}  // namespace
}  // namespace rt
