/*
 * Checks the arithmetic, comparison, printing and parsing of Number, which holds either an integer
 * or a real and keeps the two kinds apart. Many cases sit in tables run by a loop, so one failing
 * row does not hide the others. The kind matters throughout, because equality tells 480 from 480.0
 * and the printed text has to carry that difference back through parse_number.
 */
#include <gtest/gtest.h>

#include <limits>

#include "game/error.hpp"
#include "game/number.hpp"

using gapbird::Number;

// One real operand makes the result real, even where the integer wins: max of 5 and 4.0 is 5.0,
// not 5. Kind and value are checked apart so that a failure shows which of them went wrong.
TEST(Number, KindFollowsTheOperands) {
  struct Case {
    Number result;
    bool integer;
    double value;
  };
  const Case cases[] = {
      {Number(2) + Number(3), true, 5},
      {Number(2) + Number(3.0), false, 5},
      {Number(2.5) - Number(1), false, 1.5},
      {Number(4) * Number(5), true, 20},
      {gapbird::max(Number(5), Number(4.0)), false, 5},
      {gapbird::max(Number(5), Number(5.5)), false, 5.5},
      {gapbird::max(Number(5), Number(6)), true, 6},
      {-Number(15.0), false, -15.0},
      {-Number(3), true, -3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result.is_integer(), c.integer) << gapbird::to_text(c.result);
    EXPECT_EQ(c.result.to_double(), c.value) << gapbird::to_text(c.result);
  }
}

TEST(Number, EqualityComparesKindAndValueOrderIsNumeric) {
  EXPECT_NE(Number(640), Number(640.0));
  EXPECT_EQ(Number(640), Number(640));
  EXPECT_TRUE(gapbird::numeric_equal(Number(640), Number(640.0)));
  EXPECT_NE(Number(0.0), Number(-0.0));
  const Number nan(std::numeric_limits<double>::quiet_NaN());
  // Unlike the built-in comparison of doubles, == must hold for NaN with itself, while the
  // ordering operators stay false for it.
  EXPECT_EQ(nan, nan);
  EXPECT_EQ(nan, Number(-std::numeric_limits<double>::quiet_NaN()));  // both print +nan.0
  EXPECT_FALSE(nan < Number(1));
  EXPECT_FALSE(nan >= Number(1));
  EXPECT_TRUE(Number(-103.9) + Number(104) > Number(0));
  EXPECT_FALSE(Number(-104.0) + Number(104) > Number(0));
  // Integers beyond 2^53 are compared exactly, not rounded to a double.
  const Number big(9007199254740993LL);  // 2^53 + 1
  // Converted to double, 2^53 + 1 would round to 2^53 and the two would compare equal.
  EXPECT_TRUE(big > Number(9007199254740992.0));
  EXPECT_TRUE(Number(9007199254740992.0) < big);
  EXPECT_TRUE(Number(std::numeric_limits<long long>::max()) < Number(9.3e18));
}

TEST(Number, IntegerOverflowIsAnErrorNotAWrap) {
  const Number top(std::numeric_limits<long long>::max());
  const Number bottom(std::numeric_limits<long long>::min());
  EXPECT_THROW(top + Number(1), gapbird::error);
  EXPECT_THROW(bottom - Number(1), gapbird::error);
  EXPECT_THROW(top * Number(2), gapbird::error);
  // The lowest long long has no positive counterpart, so even a negation can overflow.
  EXPECT_THROW(-bottom, gapbird::error);
  EXPECT_NO_THROW(top + Number(1.0));  // a real takes over: no overflow
}

TEST(Number, PrintedFormIsShortestRoundTripWithAPoint) {
  struct Case {
    Number n;
    const char* text;
  };
  Number score(0);
  for (int i = 0; i < 30; ++i) score = score + Number(0.1);
  Number ten(0);
  for (int i = 0; i < 10; ++i) ten = ten + Number(0.1);
  Number three(0);
  for (int i = 0; i < 3; ++i) three = three + Number(0.1);
  const Case cases[] = {
      {Number(480), "480"},
      {Number(-7), "-7"},
      {Number(15.0), "15.0"},
      {Number(0.1), "0.1"},
      {Number(-15.0), "-15.0"},
      {Number(969.75), "969.75"},
      {Number(1000000.0), "1000000.0"},
      {Number(0.0), "0.0"},
      {Number(-0.0), "-0.0"},
      {three, "0.30000000000000004"},
      {ten, "0.9999999999999999"},
      {score, "3.0000000000000013"},
      {Number(1e21), "1.0e+21"},
      {Number(1.5e-8), "1.5e-08"},
      {Number(std::numeric_limits<double>::infinity()), "+inf.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gapbird::to_text(c.n), c.text);
    Number back;
    ASSERT_TRUE(gapbird::parse_number(c.text, back)) << c.text;
    EXPECT_EQ(back, c.n) << c.text;
  }
}

TEST(Number, ParseRefusesWhatIsNotANumber) {
  // Refusal covers range as well as syntax: 1e999 does not become infinity, and twenty nines do
  // not fall back to a real.
  for (const char* bad : {"", "-", "1.", ".5", "1e", "abc", "12a", "0x10", "+5", "1 ", "1e999",
                          "99999999999999999999", "inf", "nan"}) {
    // The 7 is a marker: a refused text must leave the output argument untouched.
    Number n(7);
    EXPECT_FALSE(gapbird::parse_number(bad, n)) << bad;
    EXPECT_EQ(n, Number(7));
  }
  Number n;
  ASSERT_TRUE(gapbird::parse_number("12", n));
  EXPECT_TRUE(n.is_integer());
  ASSERT_TRUE(gapbird::parse_number("12.5", n));
  EXPECT_TRUE(n.is_real());
  ASSERT_TRUE(gapbird::parse_number("1e3", n));
  EXPECT_EQ(n, Number(1000.0));
}

TEST(Number, RoundHalfToEvenKeepsTheKind) {
  Number fifteen(0);
  for (int i = 0; i < 15; ++i) fifteen = fifteen + Number(0.1);
  struct Case {
    Number in, out;
  };
  // Ties go to the even neighbour: 1.5 and 2.5 both give 2.0. A real stays real, and -0.5 keeps
  // its sign as -0.0, which equality tells from 0.0.
  const Case cases[] = {
      {Number(0), Number(0)},     {Number(7), Number(7)},       {Number(0.5), Number(0.0)},
      {Number(1.5), Number(2.0)}, {Number(2.5), Number(2.0)},   {Number(4.5), Number(4.0)},
      {fifteen, Number(2.0)},     {Number(-0.5), Number(-0.0)}, {Number(3.49), Number(3.0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gapbird::round_half_even(c.in), c.out) << gapbird::to_text(c.in);
  }
}
