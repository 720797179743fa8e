// The one list of settings: every field reads and writes through it, and
// every value out of range is refused by the list's check with a message
// that names the setting, its range and the value.
#include <gtest/gtest.h>

#include <string>

#include "env/batch.hpp"
#include "env/env.hpp"
#include "env/settings.hpp"

using namespace gapbird;

TEST(Settings, EveryFieldIsListedAndReadsBackWhatWasSet) {
  const env::config defaults;
  env::check(defaults);
  env::config changed;
  // One value a setting, in the list's order, none of them the default.
  const env::setting_value values[] = {std::string("grey"),
                                       false,
                                       std::optional<std::vector<Number>>({Number(3)}),
                                       std::array<std::int64_t, 2>{30, 40},
                                       std::int64_t{4},
                                       true,
                                       std::int64_t{3},
                                       0.5,
                                       std::int64_t{9},
                                       std::int64_t{4},
                                       std::int64_t{8}};
  ASSERT_EQ(std::size(values), env::settings.size());
  for (std::size_t i = 0; i < env::settings.size(); ++i) {
    const env::setting& s = env::settings[i];
    SCOPED_TRACE(s.name);
    EXPECT_EQ(env::find_setting(s.name), &s);
    EXPECT_NE(env::get(defaults, s), values[i]);  // each value differs from the default
    env::set(changed, s, values[i]);
    EXPECT_EQ(env::get(changed, s), values[i]);
  }
  // Every field moved: none was left out of the list.
  EXPECT_EQ(changed.obs_type, env::obs_kind::grey);
  EXPECT_FALSE(changed.bonus);
  EXPECT_TRUE(changed.script.has_value());
  EXPECT_EQ(changed.grey_size, (std::array<int, 2>{30, 40}));
  EXPECT_EQ(changed.frame_stack, 4);
  EXPECT_TRUE(changed.ceiling);
  EXPECT_EQ(changed.frame_skip, 3);
  EXPECT_EQ(changed.repeat_action_probability, 0.5);
  EXPECT_EQ(changed.max_episode_ticks, 9);
  EXPECT_EQ(changed.num_levels, 4);
  EXPECT_EQ(changed.start_level, 8);
  EXPECT_EQ(env::find_setting("max_ticks"), nullptr);
  // Limits are ticks: no setting counts steps.
  EXPECT_EQ(env::find_setting("max_episode_steps"), nullptr);
}

TEST(Settings, ValuesOutOfRangeAreRefusedWithTheRangeByEveryPath) {
  const struct {
    const char* name;
    env::setting_value value;
    const char* says;
  } cases[] = {
      {"max_episode_ticks", std::int64_t{-1},
       "max_episode_ticks: expected an integer from 0 to 9223372036854775807, given -1"},
      {"frame_stack", std::int64_t{17}, "frame_stack: expected an integer from 1 to 16, given 17"},
      {"obs_type", std::string("pixels"),
       "obs_type: expected one of \"state\", \"grey\", \"rgb\", given \"pixels\""},
      {"grey_size", std::array<std::int64_t, 2>{961, 10},
       "grey_size: expected (height, width) from (1, 1) to (960, 640), given (961, 10)"},
      {"grey_size", std::array<std::int64_t, 2>{10, 0},
       "grey_size: expected (height, width) from (1, 1) to (960, 640), given (10, 0)"},
      {"script", std::optional<std::vector<Number>>({Number(1), Number(1.0 / 0.0)}),
       "script: value 2 is not a number: \"+inf.0\""},
      {"repeat_action_probability", 1.0,
       "repeat_action_probability: expected a probability from 0 up to 1 (not 1), given 1.0"},
      {"frame_skip", std::int64_t{0}, "frame_skip: expected an integer from 1 to 64, given 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const env::setting& s = *env::find_setting(c.name);
    env::config through_set;
    try {
      env::set(through_set, s, c.value);
      ADD_FAILURE() << "set accepted it";
    } catch (const env::setting_error& e) {
      EXPECT_EQ(e.what(), std::string(c.says));
    }
    EXPECT_EQ(through_set, env::config{}) << "a refused value changes nothing";
  }
}

// Assigning the member directly goes around env::set, so the refusal has to come from the
// constructors, with the same text from both.
TEST(Settings, AConfigWrittenFieldByFieldMeetsTheSameCheckInEnvAndBatch) {
  env::config c;
  c.frame_stack = 17;
  const std::string says = "frame_stack: expected an integer from 1 to 16, given 17";
  try {
    env::Env e(c);
    ADD_FAILURE() << "Env accepted it";
  } catch (const env::setting_error& e) {
    EXPECT_EQ(e.what(), says);
  }
  env::batch_config b;
  b.num_envs = 2;
  b.game = c;
  try {
    env::Batch batch(b);
    ADD_FAILURE() << "Batch accepted it";
  } catch (const env::setting_error& e) {
    EXPECT_EQ(e.what(), says);
  }
}

TEST(Settings, AnIdIsItsSettingsAndNamesOnlyListedOnes) {
  for (const env::env_id& id : env::env_ids()) {
    SCOPED_TRACE(id.name);
    EXPECT_EQ(env::find_env_id(id.name), &id);
    const env::config c = env::with_id(id);
    env::check(c);
    for (const auto& [name, value] : id.fixes) {
      const env::setting* s = env::find_setting(name);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(env::get(c, *s), value);
    }
  }
  // The benchmark's protocol, as it was chosen.
  const env::config v1 = env::with_id(*env::find_env_id("Gapbird-v1"));
  EXPECT_TRUE(v1.ceiling);
  EXPECT_EQ(v1.frame_skip, 4);
  EXPECT_EQ(v1.repeat_action_probability, 0.1);
  EXPECT_EQ(v1.max_episode_ticks, env::evaluation_ticks);
  // v2 is v1 with the sticky probability chosen again: nothing else moved.
  env::config v2 = env::with_id(*env::find_env_id("Gapbird-v2"));
  EXPECT_EQ(v2.repeat_action_probability, 0.15);
  v2.repeat_action_probability = v1.repeat_action_probability;
  for (const env::setting& s : env::settings) EXPECT_EQ(env::get(v2, s), env::get(v1, s)) << s.name;
  EXPECT_EQ(env::find_env_id("Gapbird-v9"), nullptr);
  EXPECT_EQ(env::find_env_id(env::benchmark_id), env::find_env_id("Gapbird-v2"));
  // An id's settings on top of others: what an agent observes stays its own.
  env::config grey;
  grey.obs_type = env::obs_kind::grey;
  EXPECT_EQ(env::with_id(*env::find_env_id("Gapbird-v1"), grey).obs_type, env::obs_kind::grey);
}
