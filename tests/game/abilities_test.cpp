/*
 * Checks the pick-up abilities: their effect on the scroll speed, when the bird touches one, and
 * how visible ones move, are culled, are refilled and become active. The steps are tested alone
 * and also together through next_abilities, which takes the visible and active lists and returns
 * both renewed. The random source and the bonus switch are module state that outlives a call; the
 * GameTest fixture resets them after each test, so a test that needs a script or no bonus must set
 * it up itself.
 */
#include "game/abilities.hpp"
#include "fixtures.hpp"

using namespace gapbird;
using namespace gapbird::main;
using gapbird::testing::GameTest;
using gapbird::testing::placed;

using Abilities = GameTest;

TEST_F(Abilities, CatalogueAndIcon) {
  EXPECT_EQ(slow_ability.time, Number(30));
  EXPECT_EQ(fast_ability.time, Number(10));
  EXPECT_FALSE(slow_ability.pos.has_value());
  // The order matters as well as the contents: the refill test below expects the slow ability
  // before the fast one.
  EXPECT_EQ(ABILITIES, (std::vector<struct_ability>{slow_ability, fast_ability}));
  EXPECT_EQ(slow_ability.image.width(), 40);
  EXPECT_EQ(slow_ability.image.height(), 40);
  EXPECT_EQ(slow_ability.image, abilities::hourglass("tomato"));
  EXPECT_NE(slow_ability.image, fast_ability.image);
  EXPECT_THROW(abilities::hourglass("no-such-colour"), imagekit::error);
  EXPECT_TRUE(abilities::struct_ability_p(slow_ability));
  EXPECT_FALSE(abilities::struct_ability_p(Number(1)));
}

TEST_F(Abilities, EffectsAndTheirCompositionOrder) {
  const struct_variables v = initial_variables;
  EXPECT_EQ(slow_ability.next(v).scroll_speed, Number(8.0));
  struct Case {
    double speed;
    double expected;
  };
  // The fast effect takes 1 off the speed but stops at 5: 7.0 gives 6.0, while 5.5 would give 4.5
  // and is held at 5.0.
  for (const Case& c : {Case{7.0, 6.0}, Case{5.5, 5.0}, Case{5.0, 5.0}}) {
    EXPECT_EQ(
        fast_ability.next(struct_variables{v.gravity, v.momentum, Number(c.speed)}).scroll_speed,
        Number(c.expected));
  }
  const auto& s = slow_ability;
  const auto& f = fast_ability;
  EXPECT_EQ(abilities::apply_effects({f, f, f}, v).scroll_speed, Number(5.0));
  // The last ability of the list acts first. From 7.0 the three fast ones give 6, 5 and 5, then
  // the slow one adds 1 for 6.0. Applied from the front it would be 8, 7, 6, 5, so this line tells
  // the two orders apart.
  EXPECT_EQ(abilities::apply_effects({s, f, f, f}, v).scroll_speed, Number(6.0));
  EXPECT_EQ(abilities::apply_effects({f, f, f, s}, v).scroll_speed, Number(5.0));
  EXPECT_EQ(abilities::compose_abilities({f, f, f, s})(v),
            abilities::apply_effects({f, f, f, s}, v));
  // Composing no abilities gives the identity, so a game with nothing active keeps its variables.
  EXPECT_EQ(abilities::compose_abilities({})(v), v);
  // Gravity and momentum pass through untouched.
  const auto out = abilities::apply_effects({s, f}, v);
  EXPECT_EQ(out.gravity, v.gravity);
  EXPECT_EQ(out.momentum, v.momentum);
}

TEST_F(Abilities, PickUpRectangleEdges) {
  const struct_bird bird{Number(400), Number(0)};
  struct Case {
    double x, y;
    bool hit;
  };
  // The position is the icon's top-left corner and the icon is 40 by 40. The bird covers x 213 to
  // 294 and y 400 to 457. Edges that only touch do not count: 173 + 40 = 213 misses, 173.5 + 40 =
  // 213.5 hits.
  const Case cases[] = {{173, 400, false}, {173.5, 400, true}, {293.5, 400, true},
                        {294, 400, false}, {250, 457, false},  {250, 456.5, true},
                        {250, 360, false}, {250, 360.5, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(check_ability_collision(bird, placed(slow_ability, Number(c.x), Number(c.y))), c.hit)
        << c.x << ", " << c.y;
  }
}

TEST_F(Abilities, MoveCleanAndCountDown) {
  const auto a = placed(slow_ability, Number(-39.5), Number(100));
  const auto gone = placed(slow_ability, Number(-40), Number(100));
  // An ability stays while its right edge is beyond 0: -39.5 + 40 = 0.5 is kept, -40 + 40 = 0 is
  // dropped.
  EXPECT_EQ(clean_abilities({a, gone}), (std::vector<struct_ability>{a}));
  EXPECT_EQ(move_abilities({a}, Number(7.0)).front().pos, (Point{Number(-46.5), Number(100)}));
  // Catalogue entries have no position, so moving, culling or testing one for a hit is an error
  // rather than a silent skip.
  EXPECT_THROW(move_abilities({slow_ability}, Number(7.0)), gapbird::error);
  EXPECT_THROW(clean_abilities({fast_ability}), gapbird::error);
  EXPECT_THROW(check_ability_collision(struct_bird{Number(0), Number(0)}, slow_ability),
               gapbird::error);

  auto last = slow_ability;
  // One tick takes 1/28 off the time. An ability that lands exactly on 0 is still kept for that
  // call and goes at the next one.
  last.time = Number(1.0 / 28.0);
  const auto once = time_counter({last});
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(once.front().time, Number(0.0));
  EXPECT_TRUE(time_counter(once).empty());
}

TEST_F(Abilities, PickedUpAbilitiesLastTheirDurationInTicks) {
  struct Case {
    const struct_ability* ability;
    int results;
  };
  // Without the bonus nothing is refilled; otherwise new abilities could be picked up during the
  // loop and keep the active list from emptying.
  constants::disable_bonus();
  // The pick-up call leaves the full time, so slow has 1 + 30 * 28 = 841 results. The same sum
  // gives 281 for fast, but repeated subtraction of 1/28 in doubles falls just below 0 at the last
  // step, which leaves 280.
  for (const Case& c : {Case{&slow_ability, 841}, Case{&fast_ability, 280}}) {
    // Placed on top of the bird: picked up by the first call.
    struct_abilities abs{{placed(*c.ability, Number(250), Number(400))}, {}};
    const struct_bird bird{Number(400), Number(0)};
    int in_active = 0;
    // The bound of 2000 makes an ability that never expires fail the count instead of hanging the
    // test.
    for (int i = 0; i < 2000; ++i) {
      abs = next_abilities(abs, bird, Number(0.0));
      if (abs.active.empty()) break;
      ++in_active;
    }
    EXPECT_EQ(in_active, c.results) << c.ability->next.name();
  }
}

TEST_F(Abilities, RefillOrderAndScriptedSampling) {
  random::make_predictive(script({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  const auto first = abilities::fill_abilities({}, 4, ABILITIES);
  ASSERT_EQ(first.size(), 4u);
  const std::vector<const struct_ability*> kinds{&slow_ability, &fast_ability, &slow_ability,
                                                 &slow_ability};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(first[i].next, kinds[i]->next);
    // Each new ability takes two draws, x before y, so number i gets the script's values 2i + 1
    // and 2i + 2. Scripted draws are used as they are, outside the ranges of normal mode.
    EXPECT_EQ(first[i].pos, (Point{Number(2 * static_cast<long long>(i) + 1),
                                   Number(2 * static_cast<long long>(i) + 2)}));
  }
  // Three still visible: the scripted sampler still returns the whole
  // catalogue, so the list grows past the target; nothing is removed.
  const std::vector<struct_ability> three(first.begin(), first.begin() + 3);
  const auto grown = abilities::fill_abilities(three, 4, ABILITIES);
  // Three kept plus the two of the catalogue make 5, although only one was lacking.
  ASSERT_EQ(grown.size(), 5u);
  EXPECT_TRUE(std::equal(three.begin(), three.end(), grown.begin()));
  EXPECT_EQ(grown[3].next, slow_ability.next);
  EXPECT_EQ(grown[4].next, fast_ability.next);
  // A negative count is defined for the scripted sampler too.
  EXPECT_EQ(abilities::fill_abilities(first, 0, ABILITIES).size(), 6u);
}

TEST_F(Abilities, NormalModeRefillsToTheTargetAndNeverRemoves) {
  const auto four = abilities::fill_abilities({}, 4, ABILITIES);
  ASSERT_EQ(four.size(), 4u);
  for (const auto& a : four) {
    ASSERT_TRUE(a.pos.has_value());
    // Normal mode draws whole numbers, x from 300 up to 1999 and y from 30 up to 549. The values
    // are random, so only the ranges can be checked.
    EXPECT_GE(a.pos->x.integer(), 300);
    EXPECT_LT(a.pos->x.integer(), 2000);
    EXPECT_GE(a.pos->y.integer(), 30);
    EXPECT_LT(a.pos->y.integer(), 550);
  }
  EXPECT_EQ(abilities::fill_abilities(four, 4, ABILITIES), four);
  // More visible than the target (after disable_bonus): nothing added or removed.
  EXPECT_EQ(abilities::fill_abilities(four, 0, ABILITIES), four);
}

TEST_F(Abilities, PickUpsSplitAndJoinActiveBehindOlderOnes) {
  constants::disable_bonus();
  const struct_bird bird{Number(400), Number(0)};
  auto old_active = placed(fast_ability, Number(0), Number(0));
  const auto far = placed(fast_ability, Number(1000), Number(100));
  const auto hit1 = placed(slow_ability, Number(257), Number(400));
  const auto hit2 = placed(fast_ability, Number(257), Number(420));
  // The two hits stand on either side of a miss, so the split has to keep the visible order when
  // it moves them to the active list.
  const struct_abilities abs{{hit1, far, hit2}, {old_active}};
  const struct_abilities next = next_abilities(abs, bird, Number(7.0));
  ASSERT_EQ(next.visible.size(), 1u);
  EXPECT_EQ(next.visible[0].pos, (Point{Number(993.0), Number(100)}));
  ASSERT_EQ(next.active.size(), 3u);
  EXPECT_EQ(next.active[0].time, Number(10 - 1.0 / 28.0));
  EXPECT_EQ(next.active[1].next, slow_ability.next);
  EXPECT_EQ(next.active[1].time, Number(30));  // full time: its countdown starts next call
  // Picked-up abilities have been moved in the same step too: 257 - 7 = 250.
  EXPECT_EQ(next.active[1].pos, (Point{Number(250.0), Number(400)}));
  EXPECT_EQ(next.active[2].next, fast_ability.next);
  // Active holds fast, slow, fast, so the speed goes 7, 6, 7, 6.
  EXPECT_EQ(next_variables(initial_variables, next).scroll_speed, Number(6.0));
}

// Numbers that doubles do not hold exactly (integers from 2^52 on) are
// tested in the numbers themselves, whose sums can overflow; only the answer
// that needs no sum (wholly right of the bird) is given without them.
TEST_F(Abilities, NumbersBeyondDoublesAreTestedInTheNumbers) {
  constexpr long long near_max = 9223372036854775807LL - 10;
  const struct_bird bird{Number(400), Number(0)};
  EXPECT_FALSE(
      check_ability_collision(bird, placed(slow_ability, Number(600.5), Number(near_max))));
  // At x 250.5 the icon overlaps the bird's columns, so its bottom edge y + 40 has to be made, and
  // that overflows.
  EXPECT_THROW(check_ability_collision(bird, placed(slow_ability, Number(250.5), Number(near_max))),
               gapbird::error);
  // Culling: x + 40 overflows.
  EXPECT_THROW(clean_abilities({placed(slow_ability, Number(near_max), Number(100))}),
               gapbird::error);
  EXPECT_EQ(clean_abilities({placed(slow_ability, Number(-(1LL << 60)), Number(100))}).size(), 0u);
  // Moved by an integer speed the positions stay exact integers; one that
  // overflows stops the step, whichever pick-ups came before it.
  constants::disable_bonus();
  // The first ability can move by 7, but the second is within 7 of the smallest integer, so its
  // move overflows and the whole step throws.
  struct_abilities abs{{placed(fast_ability, Number(1LL << 60), Number(100)),
                        placed(slow_ability, Number(-9223372036854775807LL), Number(100))},
                       {}};
  EXPECT_THROW(next_abilities(abs, bird, Number(7)), gapbird::error);
  // Left of the scene by an integer no double holds: culled all the same.
  abs.visible.back() = placed(slow_ability, Number(-(1LL << 60)), Number(100));
  const struct_abilities next = next_abilities(abs, bird, Number(7));
  ASSERT_EQ(next.visible.size(), 1u);
  // Doubles just below 2^60 lie 128 apart and would lose the 7, so this holds only if the
  // subtraction is done in integers.
  EXPECT_EQ(next.visible.front().pos, (Point{Number((1LL << 60) - 7), Number(100)}));
}
