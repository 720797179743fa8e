/*
 * Checks that read_state undoes to_text for game states and that it explains bad input. The states
 * come from played games, from hand-written text and from a world edited to hold unusual icons, so
 * the reader meets forms that ordinary play may not produce. The malformed cases compare both the
 * position and the message carried by read_error.
 */
#include "fixtures.hpp"
#include "game/reader.hpp"

using namespace gapbird;
using namespace gapbird::main;
using gapbird::testing::GameTest;

using PrintedForm = GameTest;

TEST_F(PrintedForm, ReadsBackWhatItPrintsOverLongGames) {
  // Scripted and normal games with keys and the bonus switched: every state
  // prints, reads back equal, and prints to the same text.
  for (int game = 0; game < 6; ++game) {
    if (game % 2 == 0) {
      // The script holds values beyond the usual bounds and a real, 300.5, so drawn numbers of
      // both kinds get printed; once it is used up, 400 repeats for the rest of the game.
      random::make_predictive(script({3, 1999, 549, 300.5, 30, 1000, 400}));
    } else {
      random::remove_predictive();
      random::seed(static_cast<std::uint64_t>(game));
    }
    struct_state s = get_initial_state();
    for (int tick = 0; tick < 400 && !invalid_state_p(s); ++tick) {
      // With the initial variables, seven steps of gravity add 9.1 to the -15 of a flap, so the
      // velocity stays below zero and the minus sign gets exercised.
      if (tick % 7 == 0)
        s = struct_state{next_state_bird_onspace(s.bird, s.variables.momentum), s.pipes, s.score,
                         s.variables, s.abilities};
      if (tick == 200) constants::disable_bonus();
      s = next_state(s);
      const std::string text = to_text(s);
      const struct_state back = read_state(text);
      ASSERT_EQ(back, s) << text;
      ASSERT_EQ(to_text(back), text);
    }
    // The next game needs the bonus back now, because the fixture's teardown runs only after the
    // whole test.
    constants::enable_bonus();
  }
}

TEST_F(PrintedForm, AcceptsBlanksAndATrailingLineBreak) {
  const struct_state s = read_state(
      "  (struct-state  (struct-bird 480 0)\n (list (struct-pipe 345 640)) 0 "
      "(struct-variables 1.3 15.0 7.0) (struct-abilities '() (list (struct-ability "
      "#<image:hourglass:tomato> 29.5 (point 250.0 400) #<procedure:slow>))))\n");
  EXPECT_EQ(s.bird.y, Number(480));
  ASSERT_EQ(s.abilities.active.size(), 1u);
  EXPECT_EQ(s.abilities.active[0].image, slow_ability.image);
  EXPECT_EQ(s.abilities.active[0].next, slow_ability.next);
  EXPECT_EQ(s.abilities.active[0].time, Number(29.5));
}

TEST_F(PrintedForm, UnplacedAndOtherColouredIconsRoundTrip) {
  struct_state s = get_initial_state();
  auto odd = fast_ability;
  // The icon and the effect are stored apart, so a gold hourglass with the fast effect must
  // survive. Neither ability has been placed, which prints as #f instead of a point.
  odd.image = abilities::hourglass("gold");
  s.abilities.visible = {slow_ability, odd};
  const std::string text = to_text(s);
  EXPECT_NE(text.find("(struct-ability #<image:hourglass:tomato> 30 #f #<procedure:slow>)"),
            std::string::npos);
  EXPECT_EQ(read_state(text), s);
  EXPECT_EQ(to_text(read_state(text)), text);
}

TEST_F(PrintedForm, MalformedTextNamesWhereAndWhat) {
  const std::string good =
      "(struct-state (struct-bird 480 0) (list (struct-pipe 345 640)) 0 "
      "(struct-variables 1.3 15.0 7.0) (struct-abilities '() '()))";
  ASSERT_NO_THROW(read_state(good));
  // `at` is the text at which the error must point (its last occurrence).
  struct Case {
    std::string text;
    std::string at;
    const char* expected;
  };
  const Case cases[] = {
      {"", "", "expected (struct-state"},
      {"(struct-bird 1 2)", "(struct-bird", "expected (struct-state"},
      {"(struct-state (struct-bird 480 x) ", "x)", "expected a number"},
      {"(struct-state (struct-bird 480 0) (list) ", ") ", "at least one element"},
      {"(struct-state (struct-bird 480 0) '() 0 (struct-variables 1.3 15.0 7.0) "
       "(struct-abilities (list (struct-ability #<image:square> 1 #f #<procedure:slow>)) '()))",
       "#<image:square>", "expected an icon"},
      {"(struct-state (struct-bird 480 0) '() 0 (struct-variables 1.3 15.0 7.0) "
       "(struct-abilities (list (struct-ability #<image:hourglass:tomato> 1 #f #<procedure:zoom>)) "
       "'()))",
       "#<procedure:zoom>", "expected a known effect"},
      {good + " extra", "extra", "expected the end of the text"},
      {"(struct-state (struct-bird 480 99999999999999999999) ", "99999999999999999999)",
       "expected a number"},
      {"(struct-state (struct-bird 480 0) (list (struct-pipe 345 640)) 0 (struct-variables 1.3 "
       "15.0 7.0)",
       "", "expected a space"},
  };
  for (const Case& c : cases) {
    try {
      read_state(c.text);
      ADD_FAILURE() << "read: " << c.text;
    } catch (const read_error& e) {
      // An empty marker expects the error at the end of the text, where the input ran out. For the
      // empty list the position is that of its closing parenthesis.
      const std::size_t at = c.at.empty() ? c.text.size() : c.text.rfind(c.at);
      EXPECT_EQ(e.position(), at) << c.text << "\n" << e.what();
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}
