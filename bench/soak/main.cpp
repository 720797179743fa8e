// gapbird-soak: plays many headless games in one process through the
// exported game functions and checks every new state. See --help.
#include <sys/resource.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "bench/soak/soak.hpp"
#include "game/constants.hpp"
#include "game/error.hpp"
#include "game/main.hpp"
#include "game/printer.hpp"
#include "game/random.hpp"
#include "view/view.hpp"

namespace {

using namespace gapbird;
using namespace gapbird::main;
using namespace gapbird::soak;

constexpr const char* usage =
    "Usage: gapbird-soak [OPTION]...\n"
    "Plays many headless games in one process through the exported game functions:\n"
    "each game in scripted mode (a random script: integers and reals, in and out of\n"
    "the usual ranges, sometimes empty) or in seeded normal mode, with random key\n"
    "presses, the bonus switched on and off, and for some games a pilot that keeps\n"
    "the bird alive. After every new state it checks the rules the state must keep\n"
    "(pipes ascending and 336.75 apart, at most 6, the bird, score, variables and\n"
    "pick-ups as the step makes them, the draws in their order, the game-over test\n"
    "against its own), prints the state, reads it back (must be equal) and prints it\n"
    "again (must be the same text). Errors that the rules raise on purpose (an\n"
    "integer overflow from a script value, say) end a game and are counted as rule\n"
    "errors; in a game that never ran a script they are violations.\n"
    "\n"
    "  --games N        games to play (default 100000)\n"
    "  --seed S         seed of the whole run (default: from the system)\n"
    "  --ticks N        tick limit per game (default 3000)\n"
    "  --max-pickups N  end a game once it holds more pick-ups than this (default 600);\n"
    "                   scripts that place them far right make the lists grow every tick\n"
    "  --replay G       play only the game with the game seed G (as a violation\n"
    "                   reports it), with the same --ticks and --max-pickups\n"
    "  --trace          print every action and state (one line each)\n"
    "  --progress       a line on standard error every tenth of the run\n"
    "  --help           this text\n"
    "\n"
    "Prints a summary. Exit status: 0 when every state kept the rules, 1 on the first\n"
    "violation (with the game seed that replays it), 2 for a usage error.\n";

// The order matters: play's result is used as an index into totals::endings, and print_summary
// reads places 0 to 3 by number.
enum class ending { over, tick_limit, rule_error, pickup_limit };
constexpr std::size_t ending_count = 4;

// The limits here shape a game as much as its seed does, so a replay must be given the same ticks
// and max_pickups.
struct settings {
  std::int64_t games = 100000;
  // Empty means that run draws a seed from the system.
  std::optional<std::uint64_t> seed;
  std::int64_t ticks = 3000;
  std::size_t max_pickups = 600;
  // When set, run plays one game with exactly this seed, and neither games nor the run seed
  // affects it.
  std::optional<std::uint64_t> replay;
  bool trace = false;
  bool progress = false;
};

// Counts over the whole run. Each soak_game adds to them while it plays; run adds the endings, the
// number of games and the longest game.
struct totals {
  std::int64_t games = 0;
  // Counts games that start in scripted mode; a later switch of mode does not change it.
  std::int64_t scripted_games = 0;
  std::int64_t piloted_games = 0;
  std::int64_t piloted_at_limit = 0;
  std::array<std::int64_t, ending_count> endings{};
  // Counts calls of next_state, including one that raises a rule error, whereas a game's own tick
  // count grows only when the step succeeds.
  std::int64_t ticks = 0;
  std::int64_t keys = 0;
  std::int64_t restarts = 0;
  std::int64_t bonus_switches = 0;
  std::int64_t mode_switches = 0;
  std::int64_t states = 0;
  std::int64_t longest = 0;
  std::size_t most_pickups = 0;
  std::map<std::string, std::int64_t> rule_errors;
};

// A broken rule: the soak stops at the first.
struct violation {
  // Not derived from std::exception, so run can tell a broken rule from an unexpected exception by
  // its catch clauses.
  std::string what;
};

// The seed of game `index` of a run: SplitMix64 of the run's seed and the index.
std::uint64_t game_seed(std::uint64_t run_seed, std::uint64_t index) {
  // The + 1 keeps run seed 0 with index 0 from mixing a plain 0, which these shifts and
  // multiplications would leave at 0. All arithmetic wraps modulo 2^64, and each stage is
  // reversible, so different indexes in a run give different game seeds.
  std::uint64_t z = run_seed + (index + 1) * 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Uniform from 0 up to but not including 1, so a test against a rate of 0.0 never succeeds. It
// still takes a draw, which keeps later draws in place.
double chance(std::mt19937_64& g) { return std::uniform_real_distribution<double>(0.0, 1.0)(g); }

template <std::size_t N>
double pick(std::mt19937_64& g, const std::array<double, N>& options) {
  return options[std::uniform_int_distribution<std::size_t>(0, N - 1)(g)];
}

// Makes a key printable on one trace line: a quote, a backslash, or a byte outside printable ASCII
// becomes \x and two hex digits, so a line break shows as \x0a.
std::string quoted(std::string_view key) {
  std::string out = "\"";
  // Unsigned matters: a signed char above 0x7f would be negative, and would print as a long
  // sign-extended number instead of two digits.
  for (unsigned char c : key) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

// Keeps a violation report readable when a state holds hundreds of pick-ups; the full length is
// given after the cut.
std::string shortened(const std::string& text) {
  constexpr std::size_t limit = 4000;
  if (text.size() <= limit) return text;
  return text.substr(0, limit) + "... (" + std::to_string(text.size()) + " characters)";
}

// The kind of a rule error: its message up to the first colon.
std::string error_kind(const char* message) {
  // Without a colon, find gives npos and the whole message becomes the kind. Dropping the part
  // after the colon lets errors that differ only in their details share one count.
  const std::string_view m(message);
  return std::string(m.substr(0, m.find(':')));
}

// One game and the checker's view of it. Every action goes the same way: call the game function
// through rule, compare the result with the checks' own expectation, then pass it to accept. The
// choices all come from g_ in a fixed order, so adding, removing or moving a draw changes what an
// existing game seed replays.
class soak_game {
 public:
  soak_game(std::uint64_t seed, const settings& o, totals& t)
      : g_(seed), seed_(seed), o_(o), t_(t) {}

  // Plays the game to its end; throws `violation` when a rule is broken.
  ending play() {
    // Both random slots start from this game's own seed, whatever the mode,
    // so that a replay draws the same values.
    random::seed(g_());
    // The bonus and the random source are process-wide and keep what the previous game left, so
    // each game sets them before its first state.
    set_bonus(chance(g_) < 0.75);
    if (chance(g_) < 0.5) {
      start_script();
    } else {
      // An earlier game may have left its script installed; without this call a normal game would
      // go on drawing from it.
      random::remove_predictive();
      ctx_.scripted = false;
    }
    t_.scripted_games += ctx_.scripted ? 1 : 0;
    pilot_ = chance(g_) < 0.25;
    const bool pilot = pilot_;
    t_.piloted_games += pilot ? 1 : 0;
    // The rates are chances per tick, drawn once per game. A rate of 0.0 gives games with no
    // random keys, and with the pilot those are steered by it alone.
    const double key_rate = pilot ? pick(g_, std::array{0.0, 0.005, 0.02})
                                  : pick(g_, std::array{0.0, 0.02, 0.05, 0.1, 0.2, 0.35});
    const double bonus_rate = pick(g_, std::array{0.0, 0.002, 0.01, 0.05});
    // A fifth of the games may change mode; at 0.002 a tick, a full 3000-tick game switches about
    // 6 times.
    const double mode_rate = chance(g_) < 0.2 ? 0.002 : 0.0;

    std::optional<struct_state> first = rule([] { return get_initial_state(); });
    if (!first) return ending::rule_error;
    // In scripted mode this check takes the first draw from the checker's copy of the script, so
    // it has to come before any step is checked.
    if (std::string e = check_new_world(*first, ctx_); !e.empty()) fail("get_initial_state", e);
    if (accept(std::move(*first), "new world")) return ending::over;
    // accept also returns false when the game-over test raised a rule error, so the flag is looked
    // at after every call that may set it.
    if (ended_by_error_) return ending::rule_error;

    // Only steps move the tick count; key presses do not. With a limit of 0 the new world is still
    // checked.
    while (ticks_ < o_.ticks) {
      if (chance(g_) < bonus_rate) {
        set_bonus(chance(g_) < 0.5);
        ++t_.bonus_switches;
      }
      if (chance(g_) < mode_rate) {
        if (ctx_.scripted) {
          random::remove_predictive();
          ctx_.scripted = false;
          trace("normal mode");
        } else {
          // Entering scripted mode again draws a fresh script, and does not resume the old one.
          start_script();
        }
        ++t_.mode_switches;
      }
      // The pilot decides on the state before this tick's random keys, which may still flap again
      // or restart the game.
      if (pilot && pilot_flaps(state_)) {
        if (press(" ")) return ending::over;
        if (ended_by_error_) return ending::rule_error;
      }
      // One to three presses in the same tick, so that several changes in a row without a step
      // between them are covered too.
      const int presses = chance(g_) < key_rate ? 1 + static_cast<int>(g_() % 3) : 0;
      for (int i = 0; i < presses; ++i) {
        if (press(random_key(g_))) return ending::over;
        if (ended_by_error_) return ending::rule_error;
      }
      if (step()) return ending::over;
      if (ended_by_error_) return ending::rule_error;
      // Tested after a step has passed all its checks. Exactly max_pickups is allowed: with 600,
      // the game ends at 601.
      const std::size_t pickups = state_.abilities.visible.size() + state_.abilities.active.size();
      t_.most_pickups = std::max(t_.most_pickups, pickups);
      if (pickups > o_.max_pickups) return ending::pickup_limit;
    }
    return ending::tick_limit;
  }

  std::int64_t ticks() const { return ticks_; }
  bool piloted() const { return pilot_; }

 private:
  std::mt19937_64 g_;
  std::uint64_t seed_;
  // References to run's objects, which must outlive the game.
  const settings& o_;
  totals& t_;
  // What the checks need besides the two states: the mode, the checker's position in the script
  // and the pick-up target. It has to change together with the game's own random source and bonus
  // switch.
  world_context ctx_;
  // Never goes back to false, even when the game returns to normal mode, because values that came
  // from a script can stay in the state and cause an error later.
  bool ever_scripted_ = false;
  // Tells the callers of press, step and accept that a false result means an ended game, not one
  // that goes on.
  bool ended_by_error_ = false;
  bool pilot_ = false;
  std::int64_t ticks_ = 0;
  struct_state state_;
  // Goes with state_: accept replaces both, so a failure reported before that point shows the
  // state the action started from.
  std::string text_;       // the current state, printed
  std::string next_text_;  // a new state being checked, printed
  std::string again_;

  void trace(const std::string& line) {
    // The "# " mark sets actions apart from the states, which accept prints bare.
    if (o_.trace) std::cout << "# tick " << ticks_ << ": " << line << "\n";
  }

  [[noreturn]] void fail(const std::string& action, const std::string& what) {
    // text_ is still empty when the very first state fails, so the report then shows no state
    // before it.
    throw violation{"tick " + std::to_string(ticks_) + ", " + action + ": " + what +
                    "\n  state before it: " + shortened(text_)};
  }

  void set_bonus(bool on) {
    if (on) {
      constants::enable_bonus();
    } else {
      constants::disable_bonus();
    }
    // Read after the switch, so that the checks expect the same number of pick-ups as the next
    // step refills to.
    ctx_.target = constants::DISPLAYED_ABILITIES;
    trace(on ? "bonus on" : "bonus off");
  }

  void start_script() {
    std::vector<Number> script = random_script(g_);
    // The checker gets the same values as the game and takes them in the order the rules draw
    // them. This must come before the move below, which gives the vector away.
    ctx_.script.start(script);
    // Tested here as well as in trace, so that the script is not turned into text when nobody
    // asked for it.
    if (o_.trace) trace("scripted mode " + main::to_text(script));
    random::make_predictive(std::move(script));
    ctx_.scripted = true;
    ever_scripted_ = true;
  }

  // Runs one call of the rules; an error they raise ends the game.
  template <class F>
  auto rule(F&& f) -> std::optional<decltype(f())> {
    // Only the rules' own error type is caught. Other exceptions pass through to run, which
    // reports them as violations.
    try {
      return f();
    } catch (const gapbird::error& e) {
      // Without a script no odd values were ever fed in, so an error is a fault of the rules; fail
      // leaves through this handler by throwing.
      if (!ever_scripted_)
        fail("a rule", std::string("error in a game without a script: ") + e.what());
      ++t_.rule_errors[error_kind(e.what())];
      ended_by_error_ = true;
      trace(std::string("rule error: ") + e.what());
      return std::nullopt;
    }
  }

  // Checks a new state and makes it the current one; true when it ends the game.
  bool accept(struct_state next, const std::string& action) {
    // Counted before the checks. The order below matters: shape first, then the printed form,
    // which later messages quote, and last the game-over test.
    ++t_.states;
    if (std::string e = check_shape(next); !e.empty()) fail(action, e);
    // The first state of a game is read back with the line break that the
    // game's final line carries.
    const bool line_break = action == "new world";
    // Leaves the printed state in next_text_, which the trace and the messages below use.
    if (std::string e = check_round_trip(next, next_text_, again_, line_break); !e.empty()) {
      fail(action, e + "\n  new state: " + shortened(next_text_));
    }
    if (o_.trace) std::cout << next_text_ << "\n";
    // The game's answer is compared with the checker's own rectangle test. When the call raises a
    // rule error there is no answer to compare.
    const std::optional<bool> over = rule([&] { return invalid_state_p(next); });
    if (over && *over != game_over(next)) {
      fail(action, std::string("invalid_state_p says ") + (*over ? "over" : "not over") +
                       ", the rectangles say otherwise\n  new state: " + shortened(next_text_));
    }
    state_ = std::move(next);
    // Swapping makes the new text current and hands the old buffer to the next check, which clears
    // and refills it instead of allocating again.
    std::swap(text_, next_text_);
    // No answer means a rule error: ended_by_error_ is already set, and the caller ends the game
    // on it.
    if (!over) return false;
    if (*over) trace("game over");
    return *over;
  }

  bool press(const std::string& key) {
    ++t_.keys;
    if (key == "s") ++t_.restarts;
    trace("key " + quoted(key));
    // A copy, because the expectation is built from the state before the key, and accept replaces
    // state_.
    const struct_state before = state_;
    std::optional<struct_state> next = rule([&] { return change(before, key); });
    // False here is not "goes on": rule has set ended_by_error_, and play tests it next.
    if (!next) return false;
    if (std::string e = check_key(before, key, *next, ctx_); !e.empty())
      fail("key " + quoted(key), e);
    return accept(std::move(*next), "key " + quoted(key));
  }

  bool step() {
    ++t_.ticks;
    trace("step");
    // state_ stays untouched until accept, so check_step can compare the old and the new state.
    std::optional<struct_state> next = rule([&] { return next_state(state_); });
    if (!next) return false;
    // Raised before the check, so a violation in the first step is reported as tick 1.
    ++ticks_;
    if (std::string e = check_step(state_, *next, ctx_); !e.empty()) fail("step", e);
    return accept(std::move(*next), "step");
  }
};

// The second number in statm is the resident size in pages, taken as 4 KB each. If the file cannot
// be read, the result is 0.
long resident_kb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4;
}

bool parse_unsigned(const char* text, std::uint64_t& out) {
  // strtoull would accept a minus sign and wrap the value round, so "-1" is turned away first. A
  // null text means the option was the last argument.
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  char* end = nullptr;
  // strtoull reports overflow only through errno and does not clear it, so an old value would look
  // like a failure.
  errno = 0;
  // Base 0 also takes the C prefixes: "0x10" is 16 and "010" is 8.
  out = std::strtoull(text, &end, 0);
  return errno == 0 && *end == '\0';
}

int usage_error(const std::string& message) {
  std::cerr << "gapbird-soak: " << message << "\nTry 'gapbird-soak --help'.\n";
  return 2;
}

// Reached only when no game broke a rule. The early and final memory figures stand side by side so
// that growth over the run can be seen.
void print_summary(const settings& o, std::uint64_t run_seed, const totals& t, double seconds,
                   long early_rss_kb) {
  struct rusage usage_now {};
  getrusage(RUSAGE_SELF, &usage_now);
  std::printf("gapbird-soak: %lld games, seed %llu, tick limit %lld, pick-up limit %zu\n",
              static_cast<long long>(t.games), static_cast<unsigned long long>(run_seed),
              static_cast<long long>(o.ticks), o.max_pickups);
  std::printf("  scripted games              %lld\n", static_cast<long long>(t.scripted_games));
  std::printf("  piloted games               %lld, %lld of them to the tick limit\n",
              static_cast<long long>(t.piloted_games), static_cast<long long>(t.piloted_at_limit));
  std::printf("  ended by game over          %lld\n", static_cast<long long>(t.endings[0]));
  std::printf("  ended at the tick limit     %lld\n", static_cast<long long>(t.endings[1]));
  std::printf("  ended by a rule error       %lld\n", static_cast<long long>(t.endings[2]));
  std::printf("  ended at the pick-up limit  %lld\n", static_cast<long long>(t.endings[3]));
  std::printf("  ticks (next_state)          %lld\n", static_cast<long long>(t.ticks));
  std::printf("  key presses (change)        %lld, %lld of them restarts\n",
              static_cast<long long>(t.keys), static_cast<long long>(t.restarts));
  std::printf("  bonus switches              %lld\n", static_cast<long long>(t.bonus_switches));
  std::printf("  mode switches in a game     %lld\n", static_cast<long long>(t.mode_switches));
  std::printf("  states checked              %lld (each printed, read back, printed again)\n",
              static_cast<long long>(t.states));
  std::printf("  longest game                %lld ticks\n", static_cast<long long>(t.longest));
  std::printf("  most pick-ups in a state    %zu\n", t.most_pickups);
  std::printf("  rule errors by kind:%s\n", t.rule_errors.empty() ? " none" : "");
  for (const auto& [kind, count] : t.rule_errors) {
    std::printf("    %-26s%lld\n", kind.c_str(), static_cast<long long>(count));
  }
  // A constant, since run returns at the first violation without printing a summary.
  std::printf("  violations                  0\n");
  std::printf("  time                        %.1f s, %.0f states per second\n", seconds,
              seconds > 0 ? static_cast<double>(t.states) / seconds : 0.0);
  std::printf(
      "  resident memory             %.1f MB after the first 1%% of games, %.1f MB at the end"
      " (peak %.1f MB)\n",
      static_cast<double>(early_rss_kb) / 1024.0, static_cast<double>(resident_kb()) / 1024.0,
      static_cast<double>(usage_now.ru_maxrss) / 1024.0);
}

int run(int argc, char** argv) {
  settings o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    std::uint64_t n = 0;
    if (a == "--help") {
      std::cout << usage;
      return 0;
    } else if (a == "--trace") {
      o.trace = true;
    } else if (a == "--progress") {
      o.progress = true;
    } else if (a == "--games" || a == "--ticks" || a == "--max-pickups" || a == "--seed" ||
               a == "--replay") {
      if (!parse_unsigned(value, n))
        return usage_error(std::string(a) + " needs a non-negative number");
      // Steps over the value, which would otherwise be read as an option.
      ++i;
      if (a == "--games") o.games = static_cast<std::int64_t>(n);
      if (a == "--ticks") o.ticks = static_cast<std::int64_t>(n);
      if (a == "--max-pickups") o.max_pickups = n;
      if (a == "--seed") o.seed = n;
      if (a == "--replay") o.replay = n;
    } else {
      return usage_error("unknown option " + std::string(a));
    }
  }

  // random_device gives 32 bits a call, so two calls fill the 64-bit seed. The summary prints it,
  // and the same seed with the same limits repeats the run.
  const std::uint64_t run_seed =
      o.seed ? *o.seed : (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
  const std::int64_t games = o.replay ? 1 : o.games;
  totals t;
  long early_rss = 0;
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < games; ++i) {
    const std::uint64_t seed =
        o.replay ? *o.replay : game_seed(run_seed, static_cast<std::uint64_t>(i));
    soak_game game(seed, o, t);
    try {
      const ending e = game.play();
      ++t.endings[static_cast<std::size_t>(e)];
      if (e == ending::tick_limit && game.piloted()) ++t.piloted_at_limit;
    } catch (const violation& v) {
      // Pushes out trace lines still in the buffer, so that they come before the message on
      // standard error.
      std::fflush(stdout);
      std::cerr << "gapbird-soak: VIOLATION in game " << i << " (game seed " << seed << "), "
                << v.what << "\nReplay: gapbird-soak --replay " << seed << " --ticks " << o.ticks
                << " --max-pickups " << o.max_pickups << " --trace\n";
      return 1;
    } catch (const std::exception& e) {
      std::fflush(stdout);
      std::cerr << "gapbird-soak: VIOLATION in game " << i << " (game seed " << seed << "), tick "
                << game.ticks() << ": unexpected exception: " << e.what()
                << "\nReplay: gapbird-soak --replay " << seed << " --ticks " << o.ticks
                << " --max-pickups " << o.max_pickups << " --trace\n";
      return 1;
    }
    ++t.games;
    t.longest = std::max(t.longest, game.ticks());
    // Taken once, after the first hundredth of the games: game 1000 of 100000, or game 1 when
    // there are fewer than 200.
    if (t.games == std::max<std::int64_t>(1, games / 100)) early_rss = resident_kb();
    // The test for 10 games comes first because games / 10 would be 0 below that, and the
    // remainder would divide by zero.
    if (o.progress && games >= 10 && t.games % (games / 10) == 0) {
      std::cerr << "gapbird-soak: " << t.games << " games, " << t.states << " states\n";
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  print_summary(o, run_seed, t, seconds, early_rss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Catches what is thrown outside a game, such as a failing random_device; exceptions during play
  // are handled in run.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "gapbird-soak: " << e.what() << "\n";
    return 1;
  }
}
