#include "env/sight.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace gapbird::env {

namespace c = constants;
using main::struct_ability;
using main::struct_state;

namespace {

constexpr double bird_left = c::bird_x.to_double();
constexpr double screen_right = c::scene_width.to_double();

// ---- what each observation shows --------------------------------------------

// The state vector's pick-ups: the two nearest whose right edge is past the
// bird's left edge, the nearer first, of equal x the earlier in the list
// (observe()'s rule; its loop is tuned for the step and keeps its own copy).
struct state_pickups {
  std::array<std::optional<std::size_t>, 2> shown;
  double second_x = 0;  // the second's x, when there is one
};

bool ahead(const struct_ability& a) { return a.pos->x.to_double() + a.image.width() > bird_left; }

state_pickups shown_in_state(const std::vector<struct_ability>& visible) {
  state_pickups s;
  double x0 = 0, x1 = 0;
  for (std::size_t i = 0; i < visible.size(); ++i) {
    if (!visible[i].pos || !ahead(visible[i])) continue;
    const double x = visible[i].pos->x.to_double();
    if (!s.shown[0] || x < x0) {
      s.shown[1] = s.shown[0];
      x1 = x0;
      s.shown[0] = i;
      x0 = x;
    } else if (!s.shown[1] || x < x1) {
      s.shown[1] = i;
      x1 = x;
    }
  }
  s.second_x = x1;
  return s;
}

// A pick-up the state vector does not show: behind the bird, or (appended
// after the two it shows) no nearer than the second.
bool hidden_in_state(const struct_ability& a, const state_pickups& s) {
  if (!ahead(a)) return true;
  return s.shown[1] && a.pos->x.to_double() >= s.second_x;
}

// The screen: a pick-up's icon is drawn centred on its position, a pipe from
// its x rightwards; whatever has a part inside 0 <= x < 640 is on it.
bool on_screen(const struct_ability& a) {
  const double x = a.pos->x.to_double();
  const double half = a.image.width() / 2;
  return x - half < screen_right && x + half > 0;
}

bool on_screen(const main::struct_pipe& p) { return p.x.to_double() < screen_right; }

// The state vector's pipes: the next two whose right edge is past the bird's
// left edge.
bool pipe_ahead(const main::struct_pipe& p) {
  return p.x.to_double() + c::pipe_width.to_double() > bird_left;
}

// ---- drawing the hidden part ----------------------------------------------------

// Uniform in [0, n], from the player's draws.
std::int64_t uniform_upto(random::sources& draws, std::int64_t n) {
  return std::int64_t(draws.platform.bounded(std::uint64_t(n) + 1));
}

// The times a running ability of each kind of the catalogue has after 0, 1,
// 2, ... ticks, counted down by the game's own rule until it ends.
const std::vector<std::vector<Number>>& running_times() {
  static const std::vector<std::vector<Number>> tables = [] {
    std::vector<std::vector<Number>> out;
    for (const struct_ability& kind : main::ABILITIES) {
      std::vector<Number> times;
      std::vector<struct_ability> one{kind};
      while (!one.empty()) {
        times.push_back(one.front().time);
        main::time_counter_in_place(one);
      }
      out.push_back(std::move(times));
    }
    return out;
  }();
  return tables;
}

const std::vector<Number>& times_of(const struct_ability& a) {
  for (std::size_t k = 0; k < main::ABILITIES.size(); ++k) {
    if (main::ABILITIES[k].next == a.next) return running_times()[k];
  }
  throw error("pictured_world: expected a running ability of the catalogue");
}

// The first tick count after which a running ability has at most `t` left.
std::size_t age_at_most(const std::vector<Number>& times, const Number& t) {
  std::size_t k = 0;
  while (k + 1 < times.size() && times[k] > t) ++k;
  return k;
}

// An index drawn with probability proportional to `weights` (not all 0).
std::size_t weighted_index(const std::vector<double>& weights, std::size_t end,
                           random::sources& draws) {
  double total = 0;
  for (std::size_t i = 0; i < end; ++i) total += weights[i];
  const double u = double(draws.platform.bounded(std::uint64_t{1} << 53)) / 9007199254740992.0;
  double below = u * total;
  std::size_t last = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (weights[i] <= 0) continue;
    last = i;
    if (below < weights[i]) return i;
    below -= weights[i];
  }
  return last;  // the rounding of the sum
}

// New times left for the running abilities (oldest first). The ticks since
// each was touched are drawn uniformly over every way they can be: a later
// touch has run for no longer, each still running, none older than the
// episode; with `kept`, that one keeps its time and no other has more. (As
// touches spread evenly in time would leave them.)
void redraw_running(std::vector<struct_ability>& active, std::optional<std::size_t> kept,
                    std::int64_t tick, random::sources& draws) {
  const std::size_t n = active.size();
  if (n == 0) return;
  std::vector<std::size_t> low(n, 0), high(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<Number>& times = times_of(active[i]);
    high[i] =
        std::min<std::size_t>(times.size() - 1, std::size_t(std::max<std::int64_t>(0, tick - 1)));
    if (kept) low[i] = age_at_most(times, active[*kept].time);
    if (kept && i == *kept) high[i] = low[i];
  }
  // ways[i][a]: how many ways entries i, i + 1, ... can be with entry i at
  // age a (scaled, each row to its largest, so that no count overflows).
  const std::size_t ages = *std::max_element(high.begin(), high.end()) + 1;
  std::vector<std::vector<double>> ways(n, std::vector<double>(ages, 0));
  for (std::size_t i = n; i-- > 0;) {
    double younger = 0, largest = 0;
    for (std::size_t a = 0; a < ages; ++a) {
      if (i + 1 < n) younger += ways[i + 1][a];
      const double w = a >= low[i] && a <= high[i] ? (i + 1 < n ? younger : 1) : 0;
      ways[i][a] = w;
      largest = std::max(largest, w);
    }
    // A world no game made (no way for its times): they stay as they are.
    if (largest == 0) return;
    for (double& w : ways[i]) w /= largest;
  }
  std::size_t older = ages;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t age = weighted_index(ways[i], std::min(ages, older + 1), draws);
    if (!(kept && i == *kept)) active[i].time = times_of(active[i])[age];
    older = age;
  }
}

// A pick-up as the refill places it (kind, then x and y, by the game's rule),
// moved `age` ticks at `speed` since.
struct_ability placed_pickup(random::sources& draws, std::int64_t age, const Number& speed) {
  std::vector<struct_ability> one;
  abilities::sample_abilities_in_place(one, 1, main::ABILITIES, draws);
  struct_ability a = std::move(one.front());
  if (age > 0) a.pos->x = a.pos->x - speed * Number(std::int64_t(age));
  return a;
}

// Tries a pick-up is drawn before a world that no game made (one whose
// hidden pick-ups lie where no refill puts them) keeps its own.
constexpr int pickup_tries = 10000;

// New pick-ups for the ones a player does not see (`unseen`): each placed by
// the refill some ticks before (uniform up to the longest a pick-up stays in
// the scene, or the episode's ticks) and drawn again until it lies where the
// player sees nothing, so that it lies where it would after its time in the
// scene, spread as in a game long under way.
template <class Hidden>
void redraw_pickups(std::vector<struct_ability>& visible, const std::vector<struct_ability>& unseen,
                    const Number& speed, std::int64_t tick, random::sources& draws, Hidden hidden) {
  const double farthest = abilities::POSITION_RANGE[0].high.to_double();
  const double icon = main::ABILITIES.front().image.width();
  const double step = std::max(speed.to_double(), 1.0);
  const std::int64_t longest =
      std::min<std::int64_t>(tick, std::int64_t(std::ceil((farthest + icon) / step)));
  for (const struct_ability& own : unseen) {
    std::optional<struct_ability> found;
    for (int t = 0; t < pickup_tries && !found; ++t) {
      struct_ability a = placed_pickup(draws, uniform_upto(draws, longest), speed);
      if (a.pos->x.to_double() + a.image.width() > 0 && hidden(a)) found = std::move(a);
    }
    visible.push_back(found ? *found : own);
  }
}

}  // namespace

sight sight_of(std::string_view name) {
  if (name == "all") return sight::all;
  if (name == "state") return sight::state;
  if (name == "screen") return sight::screen;
  throw setting_error("sees: expected one of all, state, screen, given \"" + std::string(name) +
                      "\"");
}

std::string_view name_of(sight what) {
  switch (what) {
    case sight::state:
      return "state";
    case sight::screen:
      return "screen";
    case sight::all:
      break;
  }
  return "all";
}

struct_state pictured_world(const struct_state& world, sight what, std::int64_t tick, bool bonus,
                            random::sources& draws) {
  if (what == sight::all) return world;
  struct_state out = world;

  // Pipes: the spacing rule fixes every x from the ones shown, so only the
  // openings not shown are new (the game's rule for a new pipe at that x).
  std::size_t pipes_ahead = 0;
  for (main::struct_pipe& p : out.pipes) {
    bool shown = false;
    if (what == sight::screen) {
      shown = on_screen(p);
    } else if (pipe_ahead(p)) {
      shown = pipes_ahead++ < 2;
    }
    if (!shown) p = main::first_pipe(p.x, draws);
  }

  // Pick-ups: the ones shown keep their order, the others are redrawn after
  // them (with the bonus off the game places none, and none is redrawn).
  std::vector<struct_ability> kept, unseen;
  const std::vector<struct_ability>& visible = world.abilities.visible;
  const Number& speed = world.variables.scroll_speed;
  if (what == sight::state) {
    const state_pickups s = shown_in_state(visible);
    for (std::size_t i = 0; i < visible.size(); ++i) {
      (i == s.shown[0] || i == s.shown[1] ? kept : unseen).push_back(visible[i]);
    }
    if (bonus) {
      redraw_pickups(kept, unseen, speed, tick, draws,
                     [&](const struct_ability& a) { return hidden_in_state(a, s); });
    }
  } else {
    for (const struct_ability& a : visible) (on_screen(a) ? kept : unseen).push_back(a);
    if (bonus) {
      redraw_pickups(kept, unseen, speed, tick, draws,
                     [](const struct_ability& a) { return !on_screen(a); });
    }
  }
  out.abilities.visible = std::move(kept);

  // Running abilities: the screen shows their icons (kinds, in order), the
  // state vector their counts by kind and the longest time left.
  std::optional<std::size_t> longest;
  if (what == sight::state) {
    const std::vector<struct_ability>& active = out.abilities.active;
    for (std::size_t i = 0; i < active.size(); ++i) {
      if (!longest || active[*longest].time < active[i].time) longest = i;
    }
  }
  redraw_running(out.abilities.active, longest, tick, draws);
  return out;
}

namespace {

// The player's draws, far from the game's own and its sticky draws.
constexpr std::uint64_t picture_salt = 0x6a09e667f3bcc909ULL;

}  // namespace

par_result sighted_par(const config& game, std::uint64_t seed, std::int64_t tick_limit,
                       const sighted_options& options) {
  if (tick_limit <= 0) throw error("par: expected a tick limit of 1 or more");
  if (options.samples < 1) throw setting_error("samples: expected 1 or more");
  Env real(closed_loop_game(game, tick_limit));
  real.reset(seed);
  side_draws seeds{seed ^ picture_salt};
  random::sources draws(seeds.next());
  // Under sight::all, one planner a sample, each keeping its plans as par's
  // does; a pictured world is a new world every decision, planned afresh
  // (and dropped, so that one plan at a time is held).
  std::vector<closed_loop_planner> planners;
  if (options.sees == sight::all) {
    for (int k = 0; k < options.samples; ++k) {
      planners.emplace_back(game, tick_limit, options.planner);
    }
  }
  par_result result;
  while (!real.terminated() && !real.truncated()) {
    if (options.planner.keep_going && !options.planner.keep_going()) {
      throw cancelled("par: stopped before its end");
    }
    // What the player sees of the world, never its draws or the sticky draws.
    const Env::snapshot now = real.save();
    double loss[2] = {0, 0};
    for (int k = 0; k < options.samples; ++k) {
      survival_programme::choice choice;
      if (options.sees == sight::all) {
        choice = planners[std::size_t(k)].choose(now.world, now.draws, now.ticks);
      } else {
        const struct_state pictured =
            pictured_world(now.world, options.sees, now.ticks, game.bonus, draws);
        const random::sources future(seeds.next());
        closed_loop_planner planner(game, tick_limit, options.planner);
        choice = planner.choose(pictured, future.save(), now.ticks);
        result.restarts += planner.plans_made();
      }
      loss[0] += choice.loss[0];
      loss[1] += choice.loss[1];
    }
    const int action = loss[1] < loss[0] ? 1 : 0;
    real.step(action);
    result.actions.push_back(std::uint8_t(action));
  }
  if (options.sees == sight::all) {
    for (const closed_loop_planner& planner : planners) result.restarts += planner.plans_made();
  }
  result.ticks = real.ticks();
  result.score = real.state().score.to_double();
  result.over = real.terminated();
  result.reached_limit = !real.terminated() && real.ticks() >= tick_limit;
  result.exact = false;
  return result;
}

}  // namespace gapbird::env
