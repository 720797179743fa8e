#include "env/par.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <type_traits>

#include "env/worker_pool.hpp"
#include "view/view.hpp"

namespace gapbird::env {

namespace {

// ---- the draws of one world ---------------------------------------------------

// Where a world's random sources stand: the generator and the script. Shared
// (immutable) by every world whose draws stand at the same place, which is
// most of the beam: a tick seldom draws (a new pipe, a refill of pick-ups).
struct draws {
  random::generator gen;
  random::script seq;
  std::uint64_t digest = 0;  // of the generator's state and the script's position
};
using draws_ptr = std::shared_ptr<const draws>;

// The generator's state is its bytes: compared and hashed as such.
static_assert(std::is_trivially_copyable_v<random::generator>);

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

std::uint64_t digest_of(const random::generator& gen, const random::script& seq) {
  std::uint64_t words[sizeof(random::generator) / sizeof(std::uint64_t)];
  std::memcpy(words, &gen, sizeof words);
  std::uint64_t h = seq.position();
  for (std::uint64_t w : words) h = mix(h, w);
  return h;
}

// (Made by copying: a generator made empty would first be seeded from the
// system's entropy, which is slow.)
draws_ptr make_draws(const random::generator& gen, const random::script& seq) {
  return std::make_shared<const draws>(draws{gen, seq, digest_of(gen, seq)});
}

bool same_draws(const draws_ptr& a, const draws_ptr& b) {
  if (a == b) return true;
  return a->digest == b->digest && a->seq.position() == b->seq.position() &&
         std::memcmp(&a->gen, &b->gen, sizeof(random::generator)) == 0;
}

// ---- worlds ---------------------------------------------------------------------

std::uint64_t number_bits(const Number& n) {
  return mix(n.is_integer() ? 1 : 2, std::bit_cast<std::uint64_t>(n.to_double()));
}

std::uint64_t ability_bits(std::uint64_t h, const main::struct_ability& a) {
  h = mix(h, reinterpret_cast<std::uintptr_t>(a.next.name().data()));
  h = mix(h, number_bits(a.time));
  if (a.pos) h = mix(mix(h, number_bits(a.pos->x)), number_bits(a.pos->y));
  return h;
}

// Everything a world's future depends on but the bird: the pipes, the
// pick-ups and effects, the speeds, the score and the draws.
std::uint64_t scene_hash(const main::struct_state& w, const draws& d) {
  std::uint64_t h = d.digest;
  for (const main::struct_pipe& p : w.pipes)
    h = mix(mix(h, number_bits(p.x)), number_bits(p.gap_y));
  h = mix(h, number_bits(w.score));
  h = mix(h, number_bits(w.variables.gravity));
  h = mix(h, number_bits(w.variables.momentum));
  h = mix(h, number_bits(w.variables.scroll_speed));
  for (const main::struct_ability& a : w.abilities.visible) h = ability_bits(h, a);
  h = mix(h, 0x5eed);
  for (const main::struct_ability& a : w.abilities.active) h = ability_bits(h, a);
  return h;
}

bool same_scene(const main::struct_state& a, const main::struct_state& b) {
  return a.pipes == b.pipes && a.score == b.score && a.variables == b.variables &&
         a.abilities == b.abilities;
}

// The ranking, in pixels, lower is better: how far the bird's top edge is
// from where it should be, and what the pick-ups it holds will cost.
//  - Where it should be: the middle of the room it has in the opening of the
//    next pipe it has not passed; once inside that pipe, the height in this
//    opening nearest the middle of the next one (but `edge_margin` clear of
//    its edges), for the bird falls slowly and must start down early.
//  - The scroll speed: each unit above the initial one costs
//    `speed_penalty`, and each second left of a running tomato (+1)
//    `faster_second`; each second of a green (-1) earns `slower_second`. A
//    faster scroll leaves less time to climb or fall between openings.
// (`room`: how far the bird's top edge can range inside an opening.)
constexpr double room = constants::pipe_self_gap.to_double() - constants::bird_height.to_double();
constexpr double bird_left = constants::bird_x.to_double();
constexpr double bird_right = constants::bird_x.to_double() + constants::bird_width.to_double();
constexpr double pipe_width = constants::pipe_width.to_double();
constexpr double edge_margin = 20;
constexpr double speed_penalty = 40;
constexpr double faster_second = 10;
constexpr double slower_second = 5;

double cost_of(const main::struct_state& w) {
  const double y = w.bird.y.to_double();
  double target = (constants::ground_y.to_double() - constants::bird_height.to_double()) / 2;
  const auto& pipes = w.pipes;
  for (std::size_t i = 0; i < pipes.size(); ++i) {
    const double x = pipes[i].x.to_double();
    if (x + pipe_width <= bird_left) continue;  // passed
    const double top = pipes[i].gap_y.to_double();
    target = top + room / 2;
    if (x < bird_right && i + 1 < pipes.size()) {
      // Inside this opening: towards the next one, as far as this one allows.
      const double next = pipes[i + 1].gap_y.to_double() + room / 2;
      target = std::clamp(next, top + edge_margin, top + room - edge_margin);
    }
    break;
  }
  const double faster =
      w.variables.scroll_speed.to_double() - constants::initial_scroll_speed.to_double();
  double later = 0;
  for (const main::struct_ability& a : w.abilities.active) {
    later +=
        (a.next == main::slow_ability.next ? faster_second : -slower_second) * a.time.to_double();
  }
  return std::abs(y - target) + speed_penalty * std::max(0.0, faster) + later;
}

bool over(const main::struct_state& w) { return main::invalid_state_p(w) || above_scene(w); }

// ---- the search ---------------------------------------------------------------

struct node {
  main::struct_state world;
  draws_ptr rng;
  std::uint32_t link = 0;  // its entry in the history of its tick
  std::uint64_t scene = 0;
  double cost = 0;
  std::int64_t y_bucket = 0;
  std::int64_t v_bucket = 0;
};

// How a world of tick t came from one of tick t - 1.
struct link {
  std::uint32_t parent;
  std::uint8_t action;
};

struct checkpoint {
  std::int64_t tick;
  std::vector<node> beam;
  bool lossy;
};

class planner {
 public:
  planner(const config& game, const par_options& options, const random::sources& start_draws)
      : options_(options),
        scripted_(game.script.has_value()),
        skip_(game.frame_skip),
        displayed_(game.bonus ? constants::bonus_abilities : 0),
        src_(std::make_unique<random::sources>()) {
    if (options_.beam_width == 0 || options_.max_beam_width < options_.beam_width) {
      throw error("par: expected a beam width from 1 to the widest beam");
    }
    if (!(options_.y_tolerance > 0) || !(options_.v_tolerance > 0)) {
      throw error("par: expected positive tolerances");
    }
    if (options_.checkpoint_every <= 0 || options_.back_off <= 0) {
      throw error("par: expected a positive checkpoint interval and back-off");
    }
    root_draws_ = make_draws(start_draws.platform, start_draws.seq);
    if (scripted_) src_->make_predictive({});
    // Every value drawn passes through here, counted: a tick that draws
    // nothing from slot r leaves the sources as they were, since the world
    // step samples pick-ups only together with drawing their positions.
    random::sources* s = src_.get();
    if (scripted_) {
      src_->r = [this, s](std::span<const Number> args) {
        ++drawn_;
        return random::scripted_uniform{s}(args);
      };
    } else {
      src_->r = [this, s](std::span<const Number> args) {
        ++drawn_;
        return random::platform_uniform{s}(args);
      };
    }
  }

  par_result run(const main::struct_state& start, std::int64_t limit);

 private:
  void load(const draws_ptr& d) {
    if (loaded_ == d.get()) return;
    src_->platform = d->gen;
    if (scripted_) src_->seq = d->seq;
    loaded_ = d.get();
  }
  // The children of the beam that live, with their links in `next_links`;
  // a flap only where a step starts (`may_flap`).
  void expand(std::vector<link>& next_links, bool may_flap);
  // Merging and ranking down to `width`; returns whether a world was lost.
  bool select(std::size_t width);
  std::vector<std::uint8_t> actions_to(std::int64_t tick, std::uint32_t link) const;

  par_options options_;
  bool scripted_;
  int skip_;  // ticks a step plays: a flap only every skip_ ticks
  std::int64_t displayed_;
  std::unique_ptr<random::sources> src_;
  draws_ptr root_draws_;
  const draws* loaded_ = nullptr;
  std::uint64_t drawn_ = 0;

  std::vector<node> beam_;
  std::size_t beam_size_ = 0;
  std::vector<node> kids_;
  std::size_t kids_size_ = 0;
  std::vector<std::uint32_t> order_;
  // Settles the schedule up to the latest world every world that is left
  // descends from, so that the history holds only what is still open.
  void commit(std::int64_t tick, std::vector<checkpoint>& checkpoints);
  std::vector<std::vector<link>> history_;  // history_[t - base_]: the links of tick t's worlds
  std::int64_t base_ = 0;                   // the tick before which the schedule is settled
  std::vector<std::uint8_t> committed_;     // the settled actions, ticks 0 to base_ - 1
  std::int64_t stepped_ = 0;
};

void planner::expand(std::vector<link>& next_links, bool may_flap) {
  kids_size_ = 0;
  next_links.clear();
  const main::game_context game{*src_, displayed_};
  for (std::size_t i = 0; i < beam_size_; ++i) {
    const node& parent = beam_[i];
    draws_ptr sibling_draws;  // what the first child drew into, shared when the second's agree
    for (std::uint8_t action = 0; action < (may_flap ? 2 : 1); ++action) {
      if (kids_size_ == kids_.size()) kids_.emplace_back();
      node& kid = kids_[kids_size_];
      kid.world = parent.world;
      load(parent.rng);
      const std::uint64_t before = drawn_;
      if (action == 1) main::change_in_place(kid.world, " ", *src_);
      main::next_state_in_place(kid.world, game);
      ++stepped_;
      if (drawn_ == before) {
        kid.rng = parent.rng;
      } else {
        draws_ptr made = make_draws(src_->platform, src_->seq);
        if (sibling_draws && same_draws(sibling_draws, made)) made = sibling_draws;
        sibling_draws = made;
        kid.rng = made;
        loaded_ = made.get();
      }
      if (over(kid.world)) continue;
      kid.scene = scene_hash(kid.world, *kid.rng);
      kid.cost = cost_of(kid.world);
      kid.y_bucket = static_cast<std::int64_t>(
          std::floor(kid.world.bird.y.to_double() / options_.y_tolerance));
      kid.v_bucket = static_cast<std::int64_t>(
          std::floor(kid.world.bird.v_y.to_double() / options_.v_tolerance));
      kid.link = static_cast<std::uint32_t>(next_links.size());
      next_links.push_back(link{parent.link, action});
      ++kids_size_;
    }
  }
}

bool planner::select(std::size_t width) {
  order_.resize(kids_size_);
  std::iota(order_.begin(), order_.end(), 0u);
  // Alike worlds side by side: the same scene, then the bird's buckets, its
  // exact height and speed, then the better first.
  std::sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
    const node& x = kids_[a];
    const node& y = kids_[b];
    if (x.scene != y.scene) return x.scene < y.scene;
    if (x.y_bucket != y.y_bucket) return x.y_bucket < y.y_bucket;
    if (x.v_bucket != y.v_bucket) return x.v_bucket < y.v_bucket;
    const double xy = x.world.bird.y.to_double(), yy = y.world.bird.y.to_double();
    if (xy != yy) return xy < yy;
    const double xv = x.world.bird.v_y.to_double(), yv = y.world.bird.v_y.to_double();
    if (xv != yv) return xv < yv;
    if (x.cost != y.cost) return x.cost < y.cost;
    return a < b;
  });
  const auto alike = [&](const node& a, const node& b) {
    return a.scene == b.scene && same_draws(a.rng, b.rng) && same_scene(a.world, b.world);
  };
  // Identical worlds with identical draws have one future: one is kept.
  std::size_t n = 0;
  for (std::size_t i = 0; i < order_.size(); ++i) {
    const node& k = kids_[order_[i]];
    if (n > 0) {
      const node& last = kids_[order_[n - 1]];
      if (last.world.bird == k.world.bird && alike(last, k)) continue;
    }
    order_[n++] = order_[i];
  }
  order_.resize(n);
  bool lossy = false;
  if (n > width) {
    // Within the tolerance: the best world of each bucket stands for it.
    std::size_t m = 0;
    for (std::size_t i = 0; i < n;) {
      std::size_t j = i + 1;
      std::uint32_t best = order_[i];
      const node& first = kids_[order_[i]];
      while (j < n) {
        const node& k = kids_[order_[j]];
        if (k.y_bucket != first.y_bucket || k.v_bucket != first.v_bucket || !alike(first, k)) {
          break;
        }
        if (k.cost < kids_[best].cost) best = order_[j];
        ++j;
      }
      if (j - i > 1) lossy = true;
      order_[m++] = best;
      i = j;
    }
    order_.resize(m);
    n = m;
  }
  if (n > width) {
    std::nth_element(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(width),
                     order_.end(), [&](std::uint32_t a, std::uint32_t b) {
                       const double ca = kids_[a].cost, cb = kids_[b].cost;
                       return ca != cb ? ca < cb : a < b;
                     });
    order_.resize(width);
    n = width;
    lossy = true;
  }
  // Kept in a fixed order (by index) so that the search is repeatable.
  std::sort(order_.begin(), order_.end());
  if (beam_.size() < n) beam_.resize(n);
  for (std::size_t i = 0; i < n; ++i) std::swap(beam_[i], kids_[order_[i]]);
  beam_size_ = n;
  return lossy;
}

std::vector<std::uint8_t> planner::actions_to(std::int64_t tick, std::uint32_t at) const {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(tick));
  for (std::int64_t t = tick; t > base_; --t) {
    const link& l = history_[static_cast<std::size_t>(t - base_)][at];
    out[static_cast<std::size_t>(t - 1)] = l.action;
    at = l.parent;
  }
  std::copy(committed_.begin(), committed_.end(), out.begin());
  return out;
}

void planner::commit(std::int64_t tick, std::vector<checkpoint>& checkpoints) {
  // Every world the search could still come back to: the beam's and the
  // checkpoints' (past the first, which is dropped). Their ancestors, tick by
  // tick back: at the latest tick where one world is the ancestor of them
  // all, the schedule is settled, and the history before it can go.
  if (checkpoints.size() < 2 || checkpoints[1].tick - base_ < 2000) return;
  std::vector<std::uint32_t> at, next;
  for (std::size_t i = 0; i < beam_size_; ++i) at.push_back(beam_[i].link);
  std::size_t cp = checkpoints.size();
  std::int64_t t = tick;
  for (;; --t) {
    while (cp > 1 && checkpoints[cp - 1].tick == t) {
      for (const node& n : checkpoints[cp - 1].beam) at.push_back(n.link);
      --cp;
    }
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    if ((at.size() == 1 && cp == 1) || t == base_) break;
    next.clear();
    for (const std::uint32_t x : at) next.push_back(history_[std::size_t(t - base_)][x].parent);
    std::swap(at, next);
  }
  if (t - base_ < 1000) return;  // little to settle yet: try again later
  const std::int64_t settle = t;
  const std::vector<std::uint8_t> settled = actions_to(settle, at[0]);
  committed_ = settled;
  history_.erase(history_.begin(), history_.begin() + std::ptrdiff_t(settle - base_));
  base_ = settle;
  // The start's checkpoint is out of reach now; the others are at or after
  // the settled tick.
  checkpoints.erase(checkpoints.begin());
}

par_result planner::run(const main::struct_state& start, std::int64_t limit) {
  par_result result;
  if (over(start)) {
    result.over = true;
    result.exact = true;
    return result;
  }
  beam_.assign(1, node{});
  beam_[0].world = start;
  beam_[0].rng = root_draws_;
  beam_[0].link = 0;
  beam_size_ = 1;
  history_.assign(1, std::vector<link>{link{0, 0}});

  std::vector<checkpoint> checkpoints;
  checkpoints.push_back(checkpoint{0, beam_, false});
  std::size_t width = options_.beam_width;
  std::int64_t back = options_.back_off;
  std::int64_t hard_until = -1;  // past this tick the beam narrows again
  bool lossy = false;
  std::int64_t tick = 0;
  // The deepest death found so far: its tick count and schedule.
  std::int64_t best_death = -1;
  std::vector<std::uint8_t> best_death_actions;
  bool death_lossy = false;

  while (tick < limit) {
    // Asked every tick searched, restarts included: a wide beam's tick can
    // take long, and a restart storm may never reach the next round tick.
    // (The callers' checks are cheap until their clock says to look.)
    if (options_.keep_going && !options_.keep_going())
      throw cancelled("par: stopped before its end");
    std::vector<link> links;
    expand(links, tick % skip_ == 0);
    result.widest_beam = std::max(result.widest_beam, beam_size_);
    if (kids_size_ == 0) {
      // Every world dies at tick + 1.
      // (A search that lost nothing makes the same depth exact.)
      if (tick + 1 > best_death || (tick + 1 == best_death && !lossy)) {
        best_death = tick + 1;
        best_death_actions = actions_to(tick, beam_[0].link);
        best_death_actions.push_back(0);
        death_lossy = lossy;
      }
      if (width >= options_.max_beam_width || !lossy) break;  // no wider search can do better
      // Wider, from further back.
      width = std::min(options_.max_beam_width, width * 4);
      const std::int64_t from = std::max<std::int64_t>(0, tick - back);
      back *= 2;
      while (checkpoints.size() > 1 && checkpoints.back().tick > from) checkpoints.pop_back();
      const checkpoint& c = checkpoints.back();
      tick = c.tick;
      beam_ = c.beam;
      beam_size_ = beam_.size();
      lossy = c.lossy;
      history_.resize(static_cast<std::size_t>(tick - base_) + 1);
      hard_until = std::max(hard_until, best_death + options_.back_off);
      loaded_ = nullptr;
      ++result.restarts;
      continue;
    }
    history_.push_back(std::move(links));
    if (select(width)) lossy = true;
    ++tick;
    if (tick > hard_until && width != options_.beam_width) {
      width = options_.beam_width;
      back = options_.back_off;
    }
    if (tick % 1000 == 0) commit(tick, checkpoints);
    if (tick % options_.checkpoint_every == 0) {
      checkpoints.push_back(checkpoint{
          tick,
          std::vector<node>(beam_.begin(), beam_.begin() + static_cast<std::ptrdiff_t>(beam_size_)),
          lossy});
      // Only the checkpoints a restart could reach are kept.
      const std::int64_t reach = options_.back_off * 64 + options_.checkpoint_every;
      std::size_t drop = 0;
      while (drop + 1 < checkpoints.size() && checkpoints[drop + 1].tick < tick - reach) ++drop;
      if (drop > 1)
        checkpoints.erase(checkpoints.begin() + 1,
                          checkpoints.begin() + static_cast<std::ptrdiff_t>(drop));
    }
  }

  result.worlds_stepped = stepped_;
  if (tick >= limit) {
    // The best-ranked world at the limit.
    std::size_t best = 0;
    for (std::size_t i = 1; i < beam_size_; ++i) {
      if (beam_[i].cost < beam_[best].cost) best = i;
    }
    result.actions = actions_to(tick, beam_[best].link);
    result.ticks = tick;
    result.reached_limit = true;
    result.exact = true;  // no game lasts longer than the limit
  } else {
    result.actions = std::move(best_death_actions);
    result.ticks = best_death;
    result.over = true;
    result.exact = !death_lossy;
  }
  return result;
}

par_result search(const config& game, const main::struct_state& start,
                  const random::sources& draws_at_start, std::int64_t tick_limit,
                  const par_options& options) {
  if (tick_limit < 0) throw error("par: expected a tick limit of 0 or more");
  planner p(game, options, draws_at_start);
  par_result r = p.run(start, tick_limit);
  if (r.ticks == 0) {
    r.score = start.score.to_double();
    return r;
  }
  // The schedule replayed by the rules of an Env with the ceiling rule: the
  // result is what that game gives.
  config replay_settings = game;
  replay_settings.ceiling = true;
  replay_settings.frame_skip = 1;  // the schedule is one action a tick
  replay_settings.repeat_action_probability = 0;
  replay_settings.max_episode_ticks = tick_limit;
  replay_settings.num_levels = 0;
  Env replay(replay_settings);
  Env::snapshot from;
  from.world = start;
  from.draws = draws_at_start.save();
  replay.restore(from);
  for (std::uint8_t a : r.actions) {
    if (replay.terminated() || replay.truncated()) break;
    replay.step(a);
  }
  if (replay.ticks() != r.ticks || replay.terminated() != r.over) {
    throw error("par: the schedule found does not replay to the same game");
  }
  r.score = replay.state().score.to_double();
  return r;
}

void prepare_draws(const config& game, std::uint64_t seed, random::sources& out) {
  if (game.script) {
    out.make_predictive(*game.script);
  } else {
    out.platform.seed(seed);
  }
}

}  // namespace

par_result par(const config& game, std::uint64_t seed, std::int64_t tick_limit,
               const par_options& options) {
  random::sources draws(seed);
  prepare_draws(game, seed, draws);
  const main::struct_state start = main::get_initial_state(draws);
  return search(game, start, draws, tick_limit, options);
}

par_result par(const config& game, std::uint64_t seed, const main::struct_state& start,
               std::int64_t tick_limit, const par_options& options) {
  random::sources draws(seed);
  prepare_draws(game, seed, draws);
  return search(game, start, draws, tick_limit, options);
}

closed_loop_planner::closed_loop_planner(const config& game, std::int64_t tick_limit,
                                         const closed_loop_options& options)
    : limit_(tick_limit), options_(options) {
  if (options_.lookahead <= 0 || options_.window < options_.lookahead) {
    throw error("par: expected a positive lookahead and a window at least as long");
  }
  if (!(options_.rules.speed_weight >= 0) || !(options_.rules.unbranched_touch_cost >= 0)) {
    throw error("par: expected a speed weight and a touch cost of 0 or more");
  }
  if (options_.exact_kept_steps < 2 || options_.exact_window < options_.lookahead) {
    throw error(
        "par: expected an exact plan to keep the tables of 2 steps or more and to reach as far "
        "as the lookahead");
  }
  rules_ = options_.rules;
  rules_.frame_skip = game.frame_skip;
  rules_.repeat_action_probability = game.repeat_action_probability;
  rules_.bonus = game.bonus;
  rules_.limit = tick_limit;
}

survival_programme closed_loop_planner::plan_from(const main::struct_state& world,
                                                  const random::sources::saved& draws,
                                                  std::int64_t tick) const {
  const int k = rules_.frame_skip;
  const double p = rules_.repeat_action_probability;
  // Without pick-ups the scene goes on the same whatever the bird does: the
  // exact programme to the limit is the best play. Its tables for a whole
  // game fill more than a gigabyte, so a plan keeps those of its first
  // `exact_kept_steps` and is made again from there (the same values: the
  // same scene, the same end).
  if (!rules_.bonus) {
    return survival_programme(reference_rules(k, p, false), world, draws, tick,
                              std::min(limit_, tick + options_.exact_window),
                              options_.exact_kept_steps);
  }
  const std::int64_t end = std::min(limit_, tick + options_.window);
  if (options_.exact_until_touch) {
    // The whole steps before a pick-up comes into the bird's column.
    const std::int64_t reach = first_reach(rules_, world, draws, tick, end);
    const std::int64_t exact_end = tick + k * ((reach - 1 - tick) / k);
    if (exact_end > tick) {
      const survival_programme::leg then{rules_, std::min(limit_, exact_end + options_.window),
                                         true};
      return survival_programme(reference_rules(k, p, true), world, draws, tick, exact_end,
                                survival_programme::keep_all, then);
    }
  }
  return survival_programme(rules_, world, draws, tick, end);
}

survival_programme::choice closed_loop_planner::choose(const main::struct_state& world,
                                                       const random::sources::saved& draws,
                                                       std::int64_t tick) {
  const survival_programme* playing = plan_ ? plan_->playing(tick) : nullptr;
  std::optional<std::size_t> step = playing ? playing->step_at(tick) : std::nullopt;
  // The plan holds while the world is the one it foresaw and enough of it
  // is left (all of it, near the limit).
  const bool holds = step && playing->scene_matches(*step, world) &&
                     (plan_->horizon() >= limit_ || plan_->horizon() - tick >= options_.lookahead);
  if (!holds) {
    plan_.reset();
    plan_.emplace(plan_from(world, draws, tick));
    ++plans_;
    playing = &*plan_;
    step = 0;
  }
  return playing->choose(*step, lattice_of(world.bird));
}

// Sticky actions stay on: the player meets the game's own draws.
config closed_loop_game(const config& game, std::int64_t tick_limit) {
  config c = game;
  c.ceiling = true;
  c.obs_type = obs_kind::state;
  c.max_episode_ticks = tick_limit;
  c.num_levels = 0;
  return c;
}

namespace {

// The closed-loop planner playing `real` to its end; `actions` one a step.
par_result play_closed_loop(Env& real, const config& game, std::int64_t tick_limit,
                            const closed_loop_options& options) {
  closed_loop_planner planner(game, tick_limit, options);
  par_result result;
  while (!real.terminated() && !real.truncated()) {
    if (options.keep_going && !options.keep_going()) throw cancelled("par: stopped before its end");
    // What the planner sees: the world, its draws and the tick; not the
    // sticky draws.
    const Env::snapshot now = real.save();
    const int action = planner.choose(now.world, now.draws, now.ticks).action;
    real.step(action);
    result.actions.push_back(std::uint8_t(action));
  }
  result.ticks = real.ticks();
  result.score = real.state().score.to_double();
  result.over = real.terminated();
  result.reached_limit = !real.terminated() && real.ticks() >= tick_limit;
  result.exact = false;  // a player who cannot see the sticky draws: a lower bound
  result.restarts = planner.plans_made();
  return result;
}

}  // namespace

par_result closed_loop_par(const config& game, std::uint64_t seed, std::int64_t tick_limit,
                           const closed_loop_options& options) {
  if (game.repeat_action_probability == 0) {
    par_result open = par(game, seed, tick_limit);
    // One action a step: the first tick's of each.
    std::vector<std::uint8_t> steps;
    for (std::size_t t = 0; t < open.actions.size(); t += std::size_t(game.frame_skip)) {
      steps.push_back(open.actions[t]);
    }
    open.actions = std::move(steps);
    return open;
  }
  if (tick_limit <= 0) throw error("par: expected a tick limit of 1 or more");
  Env real(closed_loop_game(game, tick_limit));
  real.reset(seed);
  return play_closed_loop(real, game, tick_limit, options);
}

par_result closed_loop_par_stoppable(const config& game, std::uint64_t seed,
                                     const main::struct_state* start, std::int64_t tick_limit,
                                     const std::function<bool()>& keep_going) {
  if (game.repeat_action_probability == 0) {
    par_options search;
    search.keep_going = keep_going;
    if (start) return par(game, seed, *start, tick_limit, search);
    par_result open = par(game, seed, tick_limit, search);
    std::vector<std::uint8_t> steps;
    for (std::size_t t = 0; t < open.actions.size(); t += std::size_t(game.frame_skip)) {
      steps.push_back(open.actions[t]);
    }
    open.actions = std::move(steps);
    return open;
  }
  closed_loop_options options;
  options.keep_going = keep_going;
  return start ? closed_loop_par(game, seed, *start, tick_limit, options)
               : closed_loop_par(game, seed, tick_limit, options);
}

par_result closed_loop_par(const config& game, std::uint64_t seed, const main::struct_state& start,
                           std::int64_t tick_limit, const closed_loop_options& options) {
  if (tick_limit <= 0) throw error("par: expected a tick limit of 1 or more");
  Env real(closed_loop_game(game, tick_limit));
  real.reset(seed);
  // The draws of `--seed SEED --state`: the generator seeded, nothing drawn
  // for the start world.
  Env::snapshot from = real.save();
  random::sources draws(seed);
  prepare_draws(game, seed, draws);
  from.world = start;
  from.draws = draws.save();
  real.restore(from);
  if (main::invalid_state_p(start) || above_scene(start)) {
    par_result none;
    none.over = true;
    none.score = start.score.to_double();
    return none;
  }
  return play_closed_loop(real, game, tick_limit, options);
}

namespace {

std::uint8_t open_loop_action(const config& game, const Env::snapshot& now,
                              const teacher_options& options) {
  random::sources draws(std::uint64_t{0});
  draws.restore(now.draws);
  const par_result found = search(game, now.world, draws, options.horizon, options.search);
  return found.actions.empty() ? 0 : found.actions.front();
}

}  // namespace

void par_actions(const config& game, std::span<const Env::snapshot> worlds,
                 std::span<std::uint8_t> actions, const teacher_options& options, int threads,
                 std::span<float> losses) {
  if (actions.size() != worlds.size()) {
    throw error("par_actions: expected one action's room for every world");
  }
  if (!losses.empty() && losses.size() != 2 * worlds.size()) {
    throw error("par_actions: expected room for two losses a world");
  }
  if (options.horizon <= 0) throw error("par: expected a positive planning horizon");
  const bool sticky = game.repeat_action_probability > 0;
  std::int64_t limit = options.tick_limit > 0 ? options.tick_limit : game.max_episode_ticks;
  if (limit <= 0) limit = std::numeric_limits<std::int64_t>::max() / 2;
  worker_pool pool(
      std::max(1, std::min<int>(threads, int(std::max<std::size_t>(worlds.size(), 1)))));
  std::atomic<std::size_t> next{0};
  auto job = [&](int) {
    for (std::size_t i = next++; i < worlds.size(); i = next++) {
      const Env::snapshot& w = worlds[i];
      float risk[2] = {0, 0};
      if (w.terminated || w.truncated) {
        actions[i] = 0;
      } else if (sticky) {
        // A planner of its own for every world: the same choice the
        // closed-loop planner makes when it plans afresh there.
        closed_loop_planner planner(game, limit, options.planner);
        const survival_programme::choice c = planner.choose(w.world, w.draws, w.ticks);
        actions[i] = std::uint8_t(c.action);
        risk[0] = float(c.loss[0]);
        risk[1] = float(c.loss[1]);
      } else {
        actions[i] = open_loop_action(game, w, options);
      }
      if (!losses.empty()) {
        losses[2 * i] = risk[0];
        losses[2 * i + 1] = risk[1];
      }
    }
  };
  pool.run(job);
}

}  // namespace gapbird::env
