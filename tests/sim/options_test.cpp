/*
 * Checks how command-line arguments become an options record, and what text comes back when they
 * are refused. Each test passes a list of arguments through one helper and reads two results: the
 * returned string, empty on success, and the record filled in by reference. Accepted input is
 * checked field by field, refused input by its message alone. No program is started, so a failure
 * here points at the parser.
 */
#include <gtest/gtest.h>

#include "tools/sim/options.hpp"

using namespace gapbird;
using namespace gapbird::sim;

namespace {
// Takes the list by value, so putting the program name in front, where argv[0] belongs, leaves the
// caller's list unchanged.
std::string parse(std::vector<const char*> args, options& o) {
  args.insert(args.begin(), "gapbird-sim");
  return parse_options(static_cast<int>(args.size()), args.data(), o);
}
}  // namespace

TEST(SimOptions, ValuesAreParsedWithTheirKinds) {
  options o;
  // An assertion, not an expectation: after a refused parse the field checks below would mean
  // nothing. The seed is joined to its option with an equals sign, the other values follow as
  // separate arguments, so both spellings are covered.
  ASSERT_EQ(
      parse({"--script", "12,12.5,-3", "--seed=42", "--bonus", "off", "--max-episode-ticks", "21",
             "--keys", "3:space,0:s,3:up,1:S", "--trace", "--summary", "--png", "f.png"},
            o),
      "");
  // Must hold before the next line dereferences the script.
  ASSERT_TRUE(o.script);
  EXPECT_EQ(*o.script, (std::vector<Number>{Number(12), Number(12.5), Number(-3)}));
  EXPECT_EQ(o.seed, 42u);
  EXPECT_EQ(o.bonus, false);
  EXPECT_EQ(o.ticks, 21);
  // Stops the test before the indexing below can run past the end.
  ASSERT_EQ(o.keys.size(), 4u);
  // Ordered by tick; within tick 3 the order given.
  EXPECT_EQ(o.keys[0].key, "s");
  // Case is kept: 0:s and 1:S stay different keys, while the name space is stored as a single
  // blank.
  EXPECT_EQ(o.keys[1].key, "S");
  EXPECT_EQ(o.keys[2].key, " ");
  EXPECT_EQ(o.keys[3].key, "up");
  EXPECT_TRUE(o.trace && o.summary);
  EXPECT_EQ(o.png, "f.png");

  options planned;
  ASSERT_EQ(parse({"--par", "--ceiling", "--seed", "3"}, planned), "");
  EXPECT_TRUE(planned.par && planned.ceiling);
  EXPECT_FALSE(o.par || o.ceiling);

  options empty;
  ASSERT_EQ(parse({"--script", ""}, empty), "");
  // An empty script still counts as given and holds no draws, whereas the empty item in "1,,3" is
  // refused.
  EXPECT_TRUE(empty.script && empty.script->empty());
}

TEST(SimOptions, BadValuesNameTheOptionAndTheValue) {
  struct Case {
    std::vector<const char*> args;
    // A fragment the returned text must contain, so a case may leave out the rest of the message.
    const char* message;
  };
  const Case cases[] = {
      {{"--script", "1,x,3"}, "--script: value 2 is not a number: \"x\""},
      {{"--script", "1,,3"}, "--script: value 2 is not a number"},
      // The printed form of the non-finite reals reads, but a draw must be finite.
      {{"--script", "1,+inf.0"}, "--script: value 2 is not a number: \"+inf.0\""},
      {{"--script", "-inf.0,1"}, "--script: value 1 is not a number: \"-inf.0\""},
      {{"--script", "5,400,-nan.0"}, "--script: value 3 is not a number: \"-nan.0\""},
      {{"--script", "inf"}, "--script: value 1 is not a number: \"inf\""},
      {{"--script", "1.0e999"}, "--script: value 1 is not a number: \"1.0e999\""},
      {{"--keys", "5"}, "--keys: key 1 \"5\": expected TICK:KEY"},
      {{"--keys", "1:space,-2:s"}, "--keys: key 2 \"-2:s\": the tick: expected a whole number"},
      {{"--keys", "1:"}, "expected a key name after the colon"},
      {{"--keys", "99999999999999999999:s"}, "the tick: expected a whole number"},
      {{"--max-episode-ticks", "-1"},
       "--max-episode-ticks: expected a whole number from 0 to 9223372036854775807"},
      {{"--max-episode-ticks", "ten"}, "--max-episode-ticks: expected a whole number"},
      {{"--seed", "-5"}, "--seed: expected a whole number"},
      {{"--bonus", "maybe"}, "--bonus: expected on or off"},
      {{"--max-episode-ticks"}, "--max-episode-ticks: expected a value"},
      {{"--frobnicate"}, "unknown option \"--frobnicate\""},
      {{"--state", "x", "--state-file", "y"}, "not both"},
      // A schedule that replays needs repeatable draws, and is all --par plays.
      {{"--par", "--max-episode-ticks", "5"}, "--par: give --seed or --script"},
      {{"--par", "--seed", "1", "--keys", "1:space"}, "--par: prints a key schedule"},
      {{"--par", "--script", "1", "--trace"}, "--par: prints a key schedule"},
      // An id fixes the protocol: none of its flags beside it.
      {{"--env-id", "Gapbird-v9"},
       "--env-id: expected one of Gapbird-v0, Gapbird-Ceiling-v0, Gapbird-v1, Gapbird-v2"},
      {{"--env-id", "Gapbird-v1", "--ceiling"}, "--ceiling: Gapbird-v1 fixes it"},
      {{"--repeat-action-probability", "1"}, "repeat_action_probability: expected a probability"},
      {{"--survival", "--seed", "1"},
       "--survival: the exact programme is for games without pick-ups"},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, so nothing set before one refusal reaches the next.
    options o;
    const std::string problem = parse(c.args, o);
    // Wrongly accepted input fails here too, since the empty string contains none of these
    // fragments.
    EXPECT_NE(problem.find(c.message), std::string::npos) << problem;
  }
}

TEST(SimOptions, AnIdSetsTheProtocolAndTheOldSpellingsStillParse) {
  options v1;
  ASSERT_EQ(parse({"--env-id", "Gapbird-v1", "--seed", "2"}, v1), "");
  EXPECT_TRUE(v1.ceiling);
  EXPECT_EQ(v1.frame_skip, 4);
  EXPECT_EQ(v1.sticky, 0.1);
  EXPECT_EQ(v1.ticks, 10000);
  EXPECT_TRUE(v1.deprecated.empty());
  options old;
  ASSERT_EQ(parse({"--sticky", "0.25", "--ticks", "30"}, old), "");
  EXPECT_EQ(old.sticky, 0.25);
  EXPECT_EQ(old.ticks, 30);
  // One entry for each old spelling used, --sticky and --ticks; both values still took effect.
  EXPECT_EQ(old.deprecated.size(), 2u);
}
