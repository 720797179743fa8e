// The loop's rules, driven by a scripted window with a fake clock: the state
// is the world's history ("w", then "t" per tick and "[k]" per key k), so
// every journal line shows which state each callback was given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/worldloop/loop.hpp"

namespace {

using worldloop::millis;
using State = std::string;
using Frame = std::string;

// One thing the player does at a given time: presses a key or closes the
// window.
struct happening {
  millis at;
  std::optional<std::string> key;  // empty: the window is closed
};
happening key_at(millis at, std::string name) { return {at, std::move(name)}; }
happening close_at(millis at) { return {at, std::nullopt}; }

// A journal of everything the loop does, each line stamped with the fake
// clock: callbacks ("35 tick w") and window calls ("35 show <wt>").
struct journal {
  const millis* clock = nullptr;
  std::vector<std::string> lines;
  void add(const std::string& what) { lines.push_back(std::to_string(*clock) + " " + what); }
};

class scripted_window final : public worldloop::backend<Frame> {
 public:
  scripted_window(journal& j, std::vector<happening> script)
      : journal_(j), script_(std::move(script)) {
    journal_.clock = &clock;
  }

  millis clock = 0;
  millis show_takes = 0;         // fake time each shown frame costs
  millis script_ends = 100'000;  // waiting past this is a loop that would never end

  void open(const std::string& title, const Frame& first) override {
    EXPECT_FALSE(opened_) << "opened twice";
    opened_ = true;
    journal_.add("open " + title + " " + first);
  }
  void show(const Frame& frame) override {
    EXPECT_TRUE(opened_ && !closed_) << "shown while no window is open";
    journal_.add("show " + frame);
    clock += show_takes;
  }
  void close() noexcept override {
    if (opened_ && !closed_) journal_.add("close");
    closed_ = true;
  }
  millis now() override { return clock; }
  std::optional<worldloop::event> wait_until(millis deadline) override {
    EXPECT_TRUE(opened_ && !closed_) << "waited for events while no window is open";
    if (next_ < script_.size() && script_[next_].at <= std::max(clock, deadline)) {
      const happening& h = script_[next_++];
      clock = std::max(clock, h.at);
      if (h.key) return worldloop::event::key_press(*h.key);
      return worldloop::event::window_closed();
    }
    if (deadline > script_ends) throw std::runtime_error("the script ran out while the loop waits");
    clock = std::max(clock, deadline);
    return std::nullopt;
  }

 private:
  journal& journal_;
  std::vector<happening> script_;
  std::size_t next_ = 0;
  bool opened_ = false;
  bool closed_ = false;
};

// Settings whose callbacks write to the journal. The game stops at the
// state `stop_at`, if one is given.
worldloop::settings<State, Frame> journaled(journal& j,
                                            std::optional<State> stop_at = std::nullopt) {
  worldloop::settings<State, Frame> s;
  s.rate = 1.0 / 28.0;
  s.on_tick = [&j](const State& w) {
    j.add("tick " + w);
    return w + "t";
  };
  s.on_key = [&j](const State& w, const std::string& key) {
    j.add("key " + w + " " + key);
    return w + "[" + key + "]";
  };
  s.stop_when = [&j, stop_at](const State& w) {
    j.add("stop? " + w);
    return stop_at && w == *stop_at;
  };
  s.to_draw = [&j](const State& w) {
    j.add("draw " + w);
    return "<" + w + ">";
  };
  return s;
}

using lines = std::vector<std::string>;

TEST(WorldLoop, TicksEveryIntervalThenAsksStopThenDrawsAndShows) {
  journal j;
  scripted_window window(j, {});
  State final = worldloop::run(State("w"), journaled(j, "wtt"), window);
  EXPECT_EQ(final, "wtt");
  // The initial state is drawn (its frame opens the window) but never put to
  // the stop test; the stopping state is not drawn; the window closes at once.
  EXPECT_EQ(j.lines, (lines{"0 draw w", "0 open World <w>",  //
                            "35 tick w", "35 stop? wt", "35 draw wt", "35 show <wt>", "70 tick wt",
                            "70 stop? wtt", "70 close"}));
}

TEST(WorldLoop, KeyPressesBetweenTicksEachGetTheLatestState) {
  journal j;
  scripted_window window(j, {key_at(10, "a"), key_at(50, " "), key_at(50, "S"), close_at(80)});
  State final = worldloop::run(State("w"), journaled(j), window);
  EXPECT_EQ(final, "w[a]t[ ][S]t");
  EXPECT_EQ(j.lines, (lines{"0 draw w",
                            "0 open World <w>",
                            "10 key w a",
                            "10 stop? w[a]",
                            "10 draw w[a]",
                            "10 show <w[a]>",
                            "35 tick w[a]",
                            "35 stop? w[a]t",
                            "35 draw w[a]t",
                            "35 show <w[a]t>",
                            "50 key w[a]t  ",
                            "50 stop? w[a]t[ ]",
                            "50 draw w[a]t[ ]",
                            "50 show <w[a]t[ ]>",
                            "50 key w[a]t[ ] S",
                            "50 stop? w[a]t[ ][S]",
                            "50 draw w[a]t[ ][S]",
                            "50 show <w[a]t[ ][S]>",
                            "70 tick w[a]t[ ][S]",
                            "70 stop? w[a]t[ ][S]t",
                            "70 draw w[a]t[ ][S]t",
                            "70 show <w[a]t[ ][S]t>",
                            "80 close"}));
}

// How a game ends: what is returned, and the last things the loop did.
struct ending_case {
  const char* name;
  std::vector<happening> script;
  std::optional<State> stop_at;
  State returned;
  lines last;  // the journal's last lines
};

void PrintTo(const ending_case& c, std::ostream* os) { *os << c.name; }

class WorldLoopEnding : public testing::TestWithParam<ending_case> {};

TEST_P(WorldLoopEnding, ReturnsTheStateAndCallsNothingAfterwards) {
  const ending_case& c = GetParam();
  journal j;
  scripted_window window(j, c.script);
  EXPECT_EQ(worldloop::run(State("w"), journaled(j, c.stop_at), window), c.returned);
  ASSERT_GE(j.lines.size(), c.last.size());
  EXPECT_EQ(lines(j.lines.end() - static_cast<long>(c.last.size()), j.lines.end()), c.last);
  EXPECT_EQ(
      std::count_if(j.lines.begin(), j.lines.end(),
                    [](const std::string& l) { return l.find(" close") != std::string::npos; }),
      1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorldLoopEnding,
    testing::Values(ending_case{"StopAfterTick",
                                {key_at(200, "x")},
                                "wttt",
                                "wttt",
                                {"105 tick wtt", "105 stop? wttt", "105 close"}},
                    ending_case{"StopAfterKey",
                                {key_at(40, "q"), key_at(60, "x")},
                                "wt[q]",
                                "wt[q]",
                                {"40 key wt q", "40 stop? wt[q]", "40 close"}},
                    ending_case{"ClosedBeforeAnyTick",
                                {close_at(20), key_at(30, "x")},
                                std::nullopt,
                                "w",
                                {"0 open World <w>", "20 close"}},
                    ending_case{"ClosedBetweenTicks",
                                {close_at(71)},
                                std::nullopt,
                                "wtt",
                                {"70 draw wtt", "70 show <wtt>", "71 close"}},
                    ending_case{"ClosedAtTheTimeOfATickBeforeIt",
                                {close_at(70)},
                                std::nullopt,
                                "wt",
                                {"35 show <wt>", "70 close"}}),
    [](const testing::TestParamInfo<ending_case>& info) { return std::string(info.param.name); });

TEST(WorldLoop, StopPredicateThatAlwaysHoldsEndsAfterTheFirstNewState) {
  journal j;
  scripted_window window(j, {});
  auto s = journaled(j);
  s.stop_when = [&j](const State& w) {
    j.add("stop? " + w);
    return true;
  };
  EXPECT_EQ(worldloop::run(State("w"), s, window), "wt");
  EXPECT_EQ(j.lines,
            (lines{"0 draw w", "0 open World <w>", "35 tick w", "35 stop? wt", "35 close"}));
}

TEST(WorldLoop, WithoutCloseOnStopTheFinalStateStaysOnShowUntilClosed) {
  journal j;
  scripted_window window(j, {key_at(50, "x"), close_at(90)});
  auto s = journaled(j, "wt");
  s.close_on_stop = false;
  s.title = "Other";
  EXPECT_EQ(worldloop::run(State("w"), s, window), "wt");
  EXPECT_EQ(j.lines, (lines{"0 draw w", "0 open Other <w>", "35 tick w", "35 stop? wt",
                            "35 draw wt", "35 show <wt>", "90 close"}));
}

TEST(WorldLoop, WithoutTickOrKeyCallbackTheClockOrTheKeysChangeNothing) {
  {
    journal j;
    scripted_window window(j, {key_at(1000, "a"), close_at(5000)});
    auto s = journaled(j);
    s.on_tick = nullptr;
    EXPECT_EQ(worldloop::run(State("w"), s, window), "w[a]");
    EXPECT_EQ(j.lines, (lines{"0 draw w", "0 open World <w>", "1000 key w a", "1000 stop? w[a]",
                              "1000 draw w[a]", "1000 show <w[a]>", "5000 close"}));
  }
  {
    journal j;
    scripted_window window(j, {key_at(10, "a"), close_at(40)});
    auto s = journaled(j);
    s.on_key = nullptr;
    EXPECT_EQ(worldloop::run(State("w"), s, window), "wt");
    EXPECT_EQ(j.lines, (lines{"0 draw w", "0 open World <w>", "35 tick w", "35 stop? wt",
                              "35 draw wt", "35 show <wt>", "40 close"}));
  }
}

// Pace: when the ticks started and which frames were shown, with the loop
// slowed down at one place.
struct pace_case {
  const char* name;
  double rate;
  int slow_tick;  // this tick (1-based) takes `slow_by` ms of fake time
  millis slow_by;
  millis show_takes;  // every shown frame takes this long
  std::vector<millis> tick_starts;
  lines shown;  // frames shown after the first one
};

void PrintTo(const pace_case& c, std::ostream* os) { *os << c.name; }

class WorldLoopPace : public testing::TestWithParam<pace_case> {};

TEST_P(WorldLoopPace, TicksKeepTheirPlannedTimes) {
  const pace_case& c = GetParam();
  journal j;
  scripted_window window(j, {});
  window.show_takes = c.show_takes;
  std::vector<millis> starts;
  auto s = journaled(j, State("w") + std::string(c.tick_starts.size(), 't'));
  s.rate = c.rate;
  s.on_tick = [&](const State& w) {
    starts.push_back(window.clock);
    if (static_cast<int>(starts.size()) == c.slow_tick) window.clock += c.slow_by;
    return w + "t";
  };
  s.to_draw = [](const State& w) { return "<" + w + ">"; };
  worldloop::run(State("w"), s, window);
  EXPECT_EQ(starts, c.tick_starts);
  lines shown;
  for (const std::string& l : j.lines) {
    if (l.find(" show ") != std::string::npos) shown.push_back(l);
  }
  EXPECT_EQ(shown, c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorldLoopPace,
    testing::Values(pace_case{"Steady",
                              1.0 / 28.0,
                              0,
                              0,
                              0,
                              {35, 70, 105, 140},
                              {"35 show <wt>", "70 show <wtt>", "105 show <wttt>"}},
                    pace_case{"WholeSeconds",
                              1.0,
                              0,
                              0,
                              0,
                              {1000, 2000, 3000},
                              {"1000 show <wt>", "2000 show <wtt>"}},
                    pace_case{"RoundedDownToWholeMilliseconds",
                              0.0079,
                              0,
                              0,
                              0,
                              {7, 14, 21},
                              {"7 show <wt>", "14 show <wtt>"}},
                    // Tick 2 runs from 70 to 170: ticks 3 and 4 (due at 105 and 140) run
                    // at once, the frame of tick 3 is not shown, tick 5 is back on 175.
                    pace_case{"SlowTickCatchesUp",
                              1.0 / 28.0,
                              2,
                              100,
                              0,
                              {35, 70, 170, 170, 175, 210},
                              {"35 show <wt>", "170 show <wtttt>", "175 show <wttttt>"}},
                    // Every frame takes 50 ms to show, longer than a tick: ticks come late
                    // but never later than one frame, and overdue ones skip their frame.
                    pace_case{
                        "SlowFramesDoNotPushTicksBack",
                        1.0 / 28.0,
                        0,
                        0,
                        50,
                        {35, 85, 135, 185, 185, 235},
                        {"35 show <wt>", "85 show <wtt>", "135 show <wttt>", "185 show <wttttt>"}}),
    [](const testing::TestParamInfo<pace_case>& info) { return std::string(info.param.name); });

TEST(WorldLoop, NoDriftOverAThousandTicksAfterAStall) {
  journal j;
  scripted_window window(j, {});
  window.script_ends = 1'000'000;
  std::vector<millis> starts;
  worldloop::settings<State, Frame> s;
  s.rate = 1.0 / 28.0;
  s.on_tick = [&](const State& w) {
    starts.push_back(window.clock);
    if (starts.size() == 10) window.clock += 2000;  // tick 10 stalls for 2 s
    return w + "t";
  };
  s.to_draw = [](const State& w) { return w; };
  s.stop_when = [&](const State&) { return starts.size() == 1000; };
  worldloop::run(State("w"), s, window);
  ASSERT_EQ(starts.size(), 1000u);
  // Ticks 11 to 67 (due at 385 to 2345) run at 2350, right after the stall;
  // from tick 68 on every tick is on its plan again.
  EXPECT_EQ(starts[10], 2350);
  EXPECT_EQ(starts[66], 2350);
  EXPECT_EQ(starts[67], 68 * 35);
  EXPECT_EQ(starts[999], 1000 * 35);
}

TEST(WorldLoop, KeysAreTakenEvenWhileTheLoopIsBehind) {
  // Every tick takes 50 ms, longer than the interval: a tick is always
  // overdue, yet each key press is taken before the next tick.
  journal j;
  scripted_window window(j, {key_at(40, "a"), key_at(100, "b")});
  auto s = journaled(j);
  s.stop_when = [](const State& w) { return std::count(w.begin(), w.end(), 't') == 6; };
  auto tick = s.on_tick;
  s.on_tick = [&, tick](const State& w) {
    State next = tick(w);
    window.clock += 50;
    return next;
  };
  EXPECT_EQ(worldloop::run(State("w"), s, window), "wt[a]t[b]tttt");
}

// The rate is refused before anything starts: no callback, no window.
struct bad_rate_case {
  double rate;
  const char* message;
};

void PrintTo(const bad_rate_case& c, std::ostream* os) { *os << c.rate; }

class WorldLoopBadRate : public testing::TestWithParam<bad_rate_case> {};

TEST_P(WorldLoopBadRate, IsRefusedBeforeAnythingStarts) {
  journal j;
  scripted_window window(j, {});
  auto s = journaled(j);
  s.rate = GetParam().rate;
  try {
    worldloop::run(State("w"), s, window);
    FAIL() << "the rate was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
    EXPECT_NE(dynamic_cast<const worldloop::invalid_rate*>(&e), nullptr);
  }
  EXPECT_EQ(j.lines, lines{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorldLoopBadRate,
    testing::Values(bad_rate_case{0.0, "rate: expected a positive number, given 0"},
                    bad_rate_case{-0.0, "rate: expected a positive number, given -0"},
                    bad_rate_case{-1.0, "rate: expected a positive number, given -1"},
                    bad_rate_case{-0.5, "rate: expected a positive number, given -0.5"},
                    bad_rate_case{std::nan(""), "rate: expected a positive number, given nan"},
                    bad_rate_case{-std::nan(""), "rate: expected a positive number, given nan"},
                    bad_rate_case{std::numeric_limits<double>::infinity(),
                                  "rate: expected a positive number, given inf"},
                    bad_rate_case{-std::numeric_limits<double>::infinity(),
                                  "rate: expected a positive number, given -inf"}));

TEST(WorldLoopRate, IntervalIsRateTimesAThousandRoundedDown) {
  struct {
    double rate;
    millis interval;
  } cases[] = {
      {0.03571428571428571, 35},
      {1.0 / 28.0, 35},
      {0.035, 35},
      {0.0359999, 35},
      {1.0, 1000},
      {2.5, 2500},
      // Below a millisecond the timer still waits one, and a huge rate is
      // held where deadlines cannot overflow.
      {0.0004, 1},
      {1e-300, 1},
      {1e300, millis{1} << 53},
  };
  for (const auto& c : cases) EXPECT_EQ(worldloop::tick_interval_ms(c.rate), c.interval) << c.rate;
}

TEST(WorldLoop, MissingDrawFunctionIsRefusedBeforeTheWindowOpens) {
  journal j;
  scripted_window window(j, {});
  auto s = journaled(j);
  s.to_draw = nullptr;
  EXPECT_THROW(worldloop::run(State("w"), s, window), std::invalid_argument);
  EXPECT_EQ(j.lines, lines{});
}

// An exception from any callback leaves run() unchanged, after the window
// has closed, and nothing is called after the callback that threw.
struct failure_case {
  const char* name;
  const char* callback;  // which one throws
  State at;              // ... when given this state
  lines last;
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class WorldLoopFailure : public testing::TestWithParam<failure_case> {};

struct callback_failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST_P(WorldLoopFailure, PropagatesAfterTheWindowIsClosed) {
  const failure_case& c = GetParam();
  journal j;
  scripted_window window(j, {key_at(40, "k")});
  auto s = journaled(j);
  auto fail_in = [&](const char* name, const State& w) {
    if (std::string(c.callback) == name && w == c.at)
      throw callback_failed(std::string(name) + " failed");
  };
  auto tick = s.on_tick;
  s.on_tick = [=](const State& w) {
    fail_in("tick", w);
    return tick(w);
  };
  auto key = s.on_key;
  s.on_key = [=](const State& w, const std::string& k) {
    fail_in("key", w);
    return key(w, k);
  };
  auto stop = s.stop_when;
  s.stop_when = [=](const State& w) {
    fail_in("stop", w);
    return stop(w);
  };
  auto draw = s.to_draw;
  s.to_draw = [=](const State& w) {
    fail_in("draw", w);
    return draw(w);
  };
  try {
    worldloop::run(State("w"), s, window);
    FAIL() << "no exception";
  } catch (const callback_failed& e) {
    EXPECT_EQ(std::string(e.what()), std::string(c.callback) + " failed");
  }
  if (c.last.empty()) {
    EXPECT_EQ(j.lines, lines{}) << "the window opened";
  } else {
    ASSERT_GE(j.lines.size(), c.last.size());
    EXPECT_EQ(lines(j.lines.end() - static_cast<long>(c.last.size()), j.lines.end()), c.last);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorldLoopFailure,
    testing::Values(failure_case{"InitialDraw", "draw", "w", {}},
                    failure_case{"Tick", "tick", "wt[k]", {"40 show <wt[k]>", "70 close"}},
                    failure_case{"Key", "key", "wt", {"35 show <wt>", "40 close"}},
                    failure_case{"Stop", "stop", "wt", {"35 tick w", "35 close"}},
                    failure_case{"Draw", "draw", "wt[k]", {"40 stop? wt[k]", "40 close"}}),
    [](const testing::TestParamInfo<failure_case>& info) { return std::string(info.param.name); });

}  // namespace
