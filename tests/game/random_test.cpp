/*
 * Checks the random module in its two modes: normal, where platform sources draw within the given
 * bounds, and predictive, where a script supplies the numbers. Mode, script and seed belong to the
 * module, so the order of calls inside a test matters. Sampling from a choice distribution follows
 * rules of its own in predictive mode and leaves the script alone.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "game/random.hpp"

namespace rnd = gapbird::random;
using gapbird::Number;

namespace {
// Every test starts and ends in normal mode.
class Random : public ::testing::Test {
 protected:
  void TearDown() override { rnd::remove_predictive(); }
};
}  // namespace

TEST_F(Random, PlatformDrawsStayInRangeAndCoverIt) {
  std::set<long long> seen;
  for (int i = 0; i < 20000; ++i) {
    const Number k = rnd::random(Number(440));
    ASSERT_TRUE(k.is_integer());
    ASSERT_GE(k.integer(), 0);
    ASSERT_LT(k.integer(), 440);
    seen.insert(k.integer());
    const Number x = rnd::random(Number(300), Number(2000));
    ASSERT_GE(x.integer(), 300);
    ASSERT_LT(x.integer(), 2000);
  }
  EXPECT_EQ(seen.size(), 440u);  // 20000 draws miss a value with odds ~1e-17
}

TEST_F(Random, PlatformRefusesBadBoundsAndNegativeCounts) {
  EXPECT_THROW(rnd::random(Number(0)), gapbird::error);
  // The upper bound is exclusive, so 5 to 5 is an empty range and gets refused, like 0 as a sole
  // bound.
  EXPECT_THROW(rnd::random(Number(5), Number(5)), gapbird::error);
  EXPECT_THROW(rnd::random(Number(4.5)), gapbird::error);
  const auto d = rnd::choice_distribution(std::vector<char>{'A', 'B'});
  EXPECT_THROW(rnd::sample(d, -1), gapbird::error);
  EXPECT_TRUE(rnd::sample(d, 0).empty());
  EXPECT_EQ(rnd::sample(d, 5).size(), 5u);
  EXPECT_THROW(rnd::choice_distribution(std::vector<char>{}), gapbird::error);
}

TEST_F(Random, SeedMakesNormalModeRepeatable) {
  auto draws = [] {
    std::vector<Number> out;
    for (int i = 0; i < 50; ++i) out.push_back(rnd::random(Number(440)));
    return out;
  };
  rnd::seed(1234);
  const auto a = draws();
  // Seeding again must restart the sequence; without it the second run would carry on from draw
  // 51.
  rnd::seed(1234);
  EXPECT_EQ(draws(), a);
  rnd::seed(1235);
  EXPECT_NE(draws(), a);
}

TEST_F(Random, ScriptIsReplayedWhateverTheBoundsThenRepeatsItsLast) {
  rnd::make_predictive({Number(3), Number(7)});
  EXPECT_EQ(rnd::random(Number(440)), Number(3));
  EXPECT_EQ(rnd::random(Number(300), Number(2000)), Number(7));
  EXPECT_EQ(rnd::random(Number(1)), Number(7));
  EXPECT_EQ(rnd::random(Number(440)), Number(7));

  rnd::make_predictive({Number(1000), Number(12.5)});
  EXPECT_EQ(rnd::random(Number(440)), Number(1000));  // the bound caps nothing
  EXPECT_EQ(rnd::random(Number(440)), Number(12.5));  // reals are handed out unaltered

  // A new script replaces the old one entirely, and an empty one yields 0 rather than the previous
  // 12.5.
  rnd::make_predictive({});
  EXPECT_EQ(rnd::random(Number(440)), Number(0));
  EXPECT_EQ(rnd::random(Number(440)), Number(0));

  rnd::make_predictive({Number(5)});
  EXPECT_EQ(rnd::random(Number(440)), Number(5));
}

TEST_F(Random, ScriptedSamplingPrescribesTheListAndLeavesTheScript) {
  rnd::make_predictive({Number(1), Number(2)});
  const auto d = rnd::choice_distribution(std::vector<char>{'A', 'B'});
  struct Case {
    long long count;
    std::vector<char> expected;
  };
  // The list comes out whole at least once, and a larger count is filled up with its first
  // element: 4 gives A, B and then A twice. Smaller, zero and negative counts still give both
  // elements, where normal mode refuses a negative one.
  const Case cases[] = {{4, {'A', 'B', 'A', 'A'}}, {3, {'A', 'B', 'A'}}, {2, {'A', 'B'}},
                        {1, {'A', 'B'}},           {0, {'A', 'B'}},      {-4, {'A', 'B'}}};
  for (const Case& c : cases) EXPECT_EQ(rnd::sample(d, c.count), c.expected) << c.count;
  EXPECT_EQ(rnd::random(Number(440)), Number(1));  // samples consumed nothing
  EXPECT_THROW(rnd::sample(d), gapbird::error);    // the scripted sampler wants a count
}

TEST_F(Random, RemovePredictiveRestoresThePlatformSources) {
  rnd::make_predictive({Number(1000)});
  EXPECT_FALSE(rnd::platform_sampling());
  rnd::remove_predictive();
  EXPECT_TRUE(rnd::platform_sampling());
  // The discarded script held 1000, so a leftover of it would break this bound at once.
  for (int i = 0; i < 100; ++i) EXPECT_LT(rnd::random(Number(440)).integer(), 440);
  const auto d = rnd::choice_distribution(std::vector<char>{'A', 'B'});
  EXPECT_EQ(rnd::sample(d, 3).size(), 3u);
}
