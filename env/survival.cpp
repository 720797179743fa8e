#include "env/survival.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <tuple>

#include "env/env.hpp"

namespace gapbird::env {

namespace {

// ---- the lattice ------------------------------------------------------------------
//
// Heights and speeds in tenths of a pixel. A flap sets the speed to -15 and
// the tick moves the bird by it, so a tick after the flap the speed is -13.7
// (row 0) and every tick after adds gravity's 1.3 (row m: -13.7 + 1.3 m).

constexpr std::int32_t flap_v10 = -150;
constexpr std::int32_t gravity10 = 13;
constexpr std::int32_t row0_v10 = flap_v10 + gravity10;  // -137
// A bird alive is below the ceiling (its bottom edge below y = 0) and above the
// ground (its bottom edge above y = 800): top edges -56.9 to 742.9.
constexpr std::int32_t lowest_y10 = -569;
constexpr std::int32_t highest_y10 = 7429;
constexpr std::int32_t width = highest_y10 - lowest_y10 + 1;
// Rows of speeds. A bird of row m flapped m + 1 ticks ago from a height it
// was alive at, so it is at least below_flap(m) tenths below that; from row
// 47 on no such bird is above the ground.
constexpr std::size_t rows = 48;

constexpr std::int32_t v10_of(std::size_t row) { return row0_v10 + gravity10 * std::int32_t(row); }

// The row of a speed, or -1 off the rows (a bird that has not flapped since
// the episode began, or a world made by hand).
int row_of(std::int32_t v10) {
  const std::int32_t d = v10 - row0_v10;
  if (d < 0 || d % gravity10 != 0) return -1;
  const std::int32_t r = d / gravity10;
  return r < std::int32_t(rows) ? r : -1;
}

// How far below its flap's height (before the flap) a bird of row m is.
constexpr std::int32_t below_flap(std::size_t row) {
  std::int32_t c = flap_v10;
  for (std::size_t r = 0; r < row; ++r) c += v10_of(r);
  return c;
}

constexpr std::int32_t floor_div(std::int32_t a, std::int32_t b) {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}
constexpr std::int32_t ceil_div(std::int32_t a, std::int32_t b) { return -floor_div(-a, b); }

// The smallest whole number of tenths at or above `pixels`, and the largest
// at or below (a height in whole or tenth pixels is exact in tenths).
std::int32_t to_tenths_up(double pixels) {
  const double t = pixels * 10;
  const double r = std::round(t);
  return std::int32_t(std::abs(t - r) < 1e-6 ? r : std::ceil(t));
}
std::int32_t to_tenths_down(double pixels) {
  const double t = pixels * 10;
  const double r = std::round(t);
  return std::int32_t(std::abs(t - r) < 1e-6 ? r : std::floor(t));
}

constexpr double bird_left = constants::bird_x.to_double();
constexpr double bird_right = bird_left + constants::bird_width.to_double();
constexpr double bird_height = constants::bird_height.to_double();

// The heights alive after a tick in a world of these pipes, both ends
// included: within every opening the bird overlaps, between ceiling and
// ground.
std::pair<std::int32_t, std::int32_t> alive_heights(const std::vector<main::struct_pipe>& pipes,
                                                    bool exact_edges) {
  std::int32_t low = lowest_y10, high = highest_y10;
  const double opening = constants::pipe_self_gap.to_double() - bird_height;
  for (const main::struct_pipe& p : pipes) {
    const double x = p.x.to_double();
    // The collision rules' strict overlap of the two rectangles.
    if (!(bird_left < x + constants::pipe_width.to_double() && bird_right > x)) continue;
    const double top = p.gap_y.to_double();
    std::int32_t lo = to_tenths_up(top);
    std::int32_t hi = to_tenths_down(top + opening);
    if (!exact_edges) {
      // On an edge exactly: the game's doubles may fall either side.
      if (std::abs(top * 10 - std::round(top * 10)) < 1e-6) ++lo;
      if (std::abs((top + opening) * 10 - std::round((top + opening) * 10)) < 1e-6) --hi;
    }
    low = std::max(low, lo);
    high = std::min(high, hi);
  }
  return {low, high};
}

bool is_tomato(const main::struct_ability& a) { return a.next == main::slow_ability.next; }

// A tomato's effect, in ticks: its 30 s counted down at 28 ticks a second.
constexpr double tomato_ticks = 840;

}  // namespace

double loss_rate_at_speed(double scroll_speed) {
  // Measured: seeds 1-10 without pick-ups, the scroll held at each speed by
  // running abilities that never end, the programme's loss over 4,000 ticks
  // (2,000 from 13 on) from the start, as a rate: -ln(1 - loss) / ticks.
  constexpr double rates[] = {2.2e-7, 7.8e-7, 1.5e-6, 2.3e-6, 4.0e-6,
                              1.6e-5, 7.5e-5, 1.7e-4, 3.5e-4, 9.4e-4};  // speeds 5 to 14
  constexpr int first = 5, last = 14;
  if (!(scroll_speed > first)) return rates[0];
  if (scroll_speed >= last) return rates[last - first] * std::pow(2.5, scroll_speed - last);
  const int i = int(scroll_speed) - first;
  const double f = scroll_speed - std::floor(scroll_speed);
  // Between two speeds measured: geometrically.
  return rates[i] * std::pow(rates[i + 1] / rates[i], f);
}

namespace {

// The pick-ups a tick tests against the bird: those the ghost world (whose
// bird touches nothing) keeps visible after it, where they overlap the bird
// in x.
bool overlaps_bird(const main::struct_ability& a) {
  const double x = a.pos->x.to_double();
  return bird_left < x + a.image.width() && bird_right > x;
}

// An interval of heights or bands, maybe empty.
struct span {
  std::int32_t low, high;
  bool empty() const { return low > high; }
  span meet(span o) const { return {std::max(low, o.low), std::min(high, o.high)}; }
};

// A world whose bird is kept far above everything, so that it touches no
// pick-up and ends nothing: the scene as it goes on without the bird.
constexpr main::struct_bird away{Number(-1000000), Number(0)};

}  // namespace

survival_rules reference_rules(int frame_skip, double repeat_action_probability, bool bonus) {
  survival_rules r;
  r.frame_skip = frame_skip;
  r.repeat_action_probability = repeat_action_probability;
  r.bonus = bonus;
  // A bird exactly on a pipe's edge is lost: the game's doubles fall a
  // rounding either side of it (in seed 49's game under Gapbird-v2 the best
  // play by the game's own rule met a pipe at 251 with the bird at
  // 250.99999999999994), and a programme that counts it alive sends its
  // player along edges.
  r.exact_edges = false;
  r.resolution = 1;
  r.branch_within = 0;
  r.speed_weight = 0;
  return r;
}

survival_rules planner_rules() {
  survival_rules r;
  r.exact_edges = false;
  // Bands of half a pixel: a band's loss is the worse of the two it lands
  // in, a bound that widens step by step, and at a whole pixel it cost the
  // planner a tenth of its games to the limit where the exact programme
  // keeps them (docs/env.md).
  r.resolution = 5;
  r.branch_within = 240;
  r.branch_ticks = 480;
  // A branch's own branches, for the pick-ups next to its touch within 120
  // ticks: a branch without them counts a second touch as leaving the scene
  // untouched, and so finds ways out through pick-ups that in the game
  // redraw the pipes ahead (docs/env.md has the measurements).
  r.branch_depth = 2;
  r.second_within = 120;
  r.speed_weight = 3;
  return r;
}

lattice_bird lattice_of(const main::struct_bird& bird) {
  const double y = std::clamp(bird.y.to_double() * 10, -1e9, 1e9);
  const double v = std::clamp(bird.v_y.to_double() * 10, -1e9, 1e9);
  return lattice_bird{std::int32_t(std::lround(y)), std::int32_t(std::lround(v))};
}

float survival_programme::table::at(std::size_t row, std::int32_t band) const {
  if (row >= first.size()) return 1;
  const std::int32_t d = band - first[row];
  if (d < 0 || std::uint32_t(d) >= length[row]) return 1;
  return loss[offset[row] + std::uint32_t(d)];
}

survival_programme::survival_programme(const survival_rules& rules, const main::struct_state& world,
                                       const random::sources::saved& draws, std::int64_t tick,
                                       std::int64_t end, std::size_t kept,
                                       const std::optional<leg>& then)
    : rules_(rules), start_(tick), end_(end) {
  random::sources sources(std::uint64_t{0});
  sources.restore(draws);
  make(scene_start{world, draws_state{sources.platform, sources.seq, draws.scripted}}, kept, false,
       then);
}

survival_programme::survival_programme(const survival_rules& rules, scene_start start,
                                       std::int64_t tick, std::int64_t end, std::size_t kept,
                                       bool first_table, const std::optional<leg>& then)
    : rules_(rules), start_(tick), end_(end) {
  make(std::move(start), kept, first_table, then);
}

survival_programme::~survival_programme() = default;
survival_programme::survival_programme(survival_programme&&) noexcept = default;
survival_programme& survival_programme::operator=(survival_programme&&) noexcept = default;

void survival_programme::make(scene_start start, std::size_t kept, bool first_table,
                              std::optional<leg> then) {
  if (rules_.frame_skip < 1) throw error("survival: expected a frame skip of 1 or more");
  if (!(rules_.repeat_action_probability >= 0 && rules_.repeat_action_probability < 1)) {
    throw error("survival: expected a sticky probability from 0 up to 1");
  }
  if (rules_.resolution < 1 || rules_.resolution > 100 || rules_.branch_resolution < 0 ||
      rules_.branch_resolution > 100) {
    throw error("survival: expected a resolution from 1 to 100 tenths (a branch's 0 or that)");
  }
  if (end_ < start_) throw error("survival: expected an end at or after the start");
  if (rules_.leaf_ticks < 0 || rules_.leaf_resolution < 1 || rules_.leaf_resolution > 100) {
    throw error("survival: expected leaf ticks of 0 or more and a leaf resolution from 1 to 100");
  }
  if (then && (then->end < end_ || then->rules.frame_skip != rules_.frame_skip)) {
    throw error("survival: expected a leg after the end, of the same frame skip");
  }
  const std::int64_t k = rules_.frame_skip;
  steps_ = std::size_t((end_ - start_ + k - 1) / k);
  make_then(follow_scene(std::move(start)), std::move(then));
  make_branches();
  work_backwards(kept, first_table);
}

void survival_programme::make_then(scene_start at_end, std::optional<leg> then) {
  if (!then && rules_.leaf_ticks > 0 && end_ < rules_.limit) {
    // The leaf: the same programme on, without branches or a leaf of its own.
    leg leaf{rules_, std::min(rules_.limit, end_ + rules_.leaf_ticks), false};
    leaf.rules.resolution = rules_.leaf_resolution;
    leaf.rules.branch_within = 0;
    leaf.rules.leaf_ticks = 0;
    leaf.rules.near_low = std::numeric_limits<std::int32_t>::min();
    leaf.rules.near_high = std::numeric_limits<std::int32_t>::max();
    then = leaf;
  }
  // (A step that ends off the steps' grid leaves no room for a leg.)
  if (!then || then->end <= end_ || (end_ - start_) % rules_.frame_skip != 0) return;
  then_played_ = then->played;
  then_.reset(new survival_programme(then->rules, std::move(at_end), end_, then->end,
                                     then->played ? keep_all : 1, true));
}

std::int64_t survival_programme::step_ticks(std::size_t i) const {
  const std::int64_t k = rules_.frame_skip;
  return std::min<std::int64_t>(k, end_ - (start_ + k * std::int64_t(i)));
}

std::int32_t survival_programme::band_of(std::int32_t y10) const {
  return floor_div(y10 - lowest_y10, rules_.resolution);
}

std::optional<std::size_t> survival_programme::step_at(std::int64_t tick) const noexcept {
  const std::int64_t k = rules_.frame_skip;
  if (tick < start_ || (tick - start_) % k != 0) return std::nullopt;
  const auto i = std::size_t((tick - start_) / k);
  // A choice at step i reads the table of step i + 1.
  if (i >= steps_ || (i + 1 < steps_ && i + 1 >= tables_.size())) return std::nullopt;
  return i;
}

std::int64_t survival_programme::states_valued() const noexcept {
  std::int64_t n = valued_ + (then_ ? then_->states_valued() : 0);
  for (const auto& b : branches_) n += b->states_valued();
  return n;
}

std::int64_t survival_programme::horizon() const noexcept {
  return then_ && then_played_ ? then_->horizon() : end_;
}

const survival_programme* survival_programme::playing(std::int64_t tick) const noexcept {
  if (step_at(tick)) return this;
  if (tick >= end_ && then_ && then_played_) return then_->playing(tick);
  return nullptr;
}

namespace {

random::sources& load(random::sources& into, const random::generator& generator,
                      const random::script& script, bool scripted) {
  if (scripted) into.make_predictive({});
  into.platform = generator;
  into.seq = script;
  return into;
}

}  // namespace

float survival_programme::touch_cost(const std::vector<main::struct_ability>& running,
                                     const main::struct_ability& touched, bool branched) const {
  // The scroll speed tick by tick with the abilities running now, and with
  // the touched one too, while the touched one lasts.
  std::vector<main::struct_ability> without = running, with = running;
  with.push_back(touched);
  const std::int64_t skip = branched ? rules_.branch_ticks : 0;
  double change = 0;
  for (std::int64_t u = 0; !with.empty() && with.size() > without.size(); ++u) {
    if (u >= skip) {
      const double a =
          abilities::apply_effects(without, main::initial_variables).scroll_speed.to_double();
      const double b =
          abilities::apply_effects(with, main::initial_variables).scroll_speed.to_double();
      change += loss_rate_at_speed(b) - loss_rate_at_speed(a);
    }
    main::time_counter_in_place(without);
    main::time_counter_in_place(with);
  }
  return float(std::clamp(rules_.speed_weight * change, -1.0, 1.0));
}

survival_programme::scene_start survival_programme::follow_scene(scene_start start) {
  random::sources sources(std::uint64_t{0});
  load(sources, start.draws.generator, start.draws.script, start.draws.scripted);
  const main::game_context game{sources, rules_.bonus ? constants::bonus_abilities : 0};
  main::struct_state& ghost = start.world;
  const std::int64_t k = rules_.frame_skip;
  ticks_.reserve(std::size_t(end_ - start_));
  scenes_.reserve(steps_);
  std::map<std::pair<std::int32_t, bool>, float> costs;
  for (std::int64_t t = start_; t < end_; ++t) {
    if ((t - start_) % k == 0) {
      main::struct_state scene = ghost;
      scene.bird = {};
      scenes_.push_back(std::move(scene));
      if (t - start_ < rules_.branch_within) {
        draws_.push_back(draws_state{sources.platform, sources.seq, start.draws.scripted});
      }
    }
    ghost.bird = away;
    main::next_state_in_place(ghost, game);
    tick_scene s{};
    std::tie(s.low, s.high) = alive_heights(ghost.pipes, rules_.exact_edges);
    s.touches_begin = std::uint32_t(touches_.size());
    const bool near_start = t + 1 - start_ <= rules_.branch_within;
    for (const main::struct_ability& a : ghost.abilities.visible) {
      if (!overlaps_bird(a)) continue;
      const double y = a.pos->y.to_double();
      const std::int32_t band_low = to_tenths_down(y - bird_height) + 1;
      const std::int32_t band_high = to_tenths_up(y + a.image.height()) - 1;
      const bool branching =
          near_start && band_high >= rules_.near_low && band_low <= rules_.near_high;
      // (Worked out once a pick-up: its cost hardly changes while it passes.)
      const auto key = std::make_pair(to_tenths_down(y - bird_height), is_tomato(a));
      auto known = costs.find(key);
      if (known == costs.end()) {
        const float c =
            rules_.speed_weight > 0 ? touch_cost(ghost.abilities.active, a, branching) : 0.0f;
        known = costs.emplace(key, c).first;
      }
      const float cost = known->second + (branching ? 0.0f : float(rules_.unbranched_touch_cost));
      // The bird's top edge strictly between y - 57 and y + h.
      touch tc{band_low, band_high, cost, branching ? -2 : -1, is_tomato(a)};
      if (tc.low <= tc.high && (branching || tc.cost != 0)) touches_.push_back(tc);
    }
    s.touches_end = std::uint32_t(touches_.size());
    ticks_.push_back(s);
  }
  ghost.bird = {};
  return scene_start{std::move(ghost),
                     draws_state{sources.platform, sources.seq, start.draws.scripted}};
}

void survival_programme::make_branches() {
  if (rules_.branch_within <= 0) return;
  const std::int64_t k = rules_.frame_skip;
  survival_rules branch_rules = rules_;
  if (rules_.branch_resolution > 0) branch_rules.resolution = rules_.branch_resolution;
  branch_rules.branch_resolution = 0;
  branch_rules.branch_depth = rules_.branch_depth - 1;
  branch_rules.branch_within = rules_.branch_depth > 1 ? rules_.second_within : 0;
  branch_rules.branch_ticks = rules_.second_ticks;
  // The ghost of step i's start to its end, the pick-up (by its touch's
  // heights and kind) taken up at tick s of the step as the game takes a
  // touched one (at the end of the running list), and the heights alive at
  // each tick of the step in that scene; none if the pick-up is not there.
  const auto touched_at =
      [&](std::size_t i, std::int64_t s, const touch& tc,
          std::vector<std::pair<std::int32_t, std::int32_t>>& lead) -> std::optional<scene_start> {
    random::sources sources(std::uint64_t{0});
    load(sources, draws_[i].generator, draws_[i].script, draws_[i].scripted);
    const main::game_context game{sources, rules_.bonus ? constants::bonus_abilities : 0};
    main::struct_state ghost = scenes_[i];
    bool taken = false;
    lead.clear();
    for (std::int64_t u = 1; u <= step_ticks(i); ++u) {
      ghost.bird = away;
      main::next_state_in_place(ghost, game);
      lead.push_back(alive_heights(ghost.pipes, rules_.exact_edges));
      if (u != s) continue;
      auto& visible = ghost.abilities.visible;
      for (auto a = visible.begin(); a != visible.end(); ++a) {
        if (!overlaps_bird(*a)) continue;
        const std::int32_t low = to_tenths_down(a->pos->y.to_double() - bird_height) + 1;
        if (low != tc.low || is_tomato(*a) != tc.tomato) continue;
        ghost.abilities.active.push_back(std::move(*a));
        visible.erase(a);
        taken = true;
        break;
      }
    }
    if (!taken) return std::nullopt;
    ghost.bird = {};
    return scene_start{std::move(ghost),
                       draws_state{sources.platform, sources.seq, draws_[i].scripted}};
  };
  // One branch a pick-up a step, from the next step's start: the scene after
  // touching it at the first tick of the step at which it can be touched (a
  // touch a tick or two later moves the pipes a pixel or two from there).
  std::vector<std::pair<std::int32_t, std::int32_t>> lead;
  for (std::size_t i = 0; i < draws_.size(); ++i) {
    const std::int64_t t = start_ + k * std::int64_t(i);
    const std::int64_t n = step_ticks(i);
    const std::int64_t landing = t + n;
    std::map<std::pair<std::int32_t, bool>, std::int32_t> made;  // by height and kind
    for (std::int64_t s = 1; s <= n; ++s) {
      if (rules_.branch_each_tick) made.clear();
      const tick_scene& sc = ticks_[std::size_t(t - start_ + s - 1)];
      for (std::uint32_t x = sc.touches_begin; x < sc.touches_end; ++x) {
        touch& tc = touches_[x];
        if (tc.branch != -2) continue;
        const auto key = std::make_pair(tc.low, tc.tomato);
        if (auto found = made.find(key); found != made.end()) {
          tc.branch = found->second;
          continue;
        }
        tc.branch = -1;
        made.emplace(key, -1);
        if (landing >= end_) continue;  // the touch ends the programme's span: its cost alone
        std::optional<scene_start> start = touched_at(i, s, tc, lead);
        if (!start) continue;
        const std::int64_t branch_end = std::min(end_, landing + rules_.branch_ticks);
        survival_rules these_rules = branch_rules;
        const auto nearby = std::int32_t(std::lround(rules_.second_nearby * 10));
        these_rules.near_low = tc.low - nearby;
        these_rules.near_high = tc.high + nearby;
        branches_.push_back(std::unique_ptr<survival_programme>(
            new survival_programme(these_rules, std::move(*start), landing, branch_end, 8, true)));
        branches_.back()->lead_in_ = lead;
        tc.branch = std::int32_t(branches_.size() - 1);
        made[key] = tc.branch;
      }
    }
  }
  draws_.clear();
  draws_.shrink_to_fit();
}

namespace {

// ---- the programme's loops over bands, written for the compiler to vectorise
//
// On x86-64 each has an AVX2 copy too, chosen when the processor has it: the
// same element-by-element arithmetic, so the same numbers, twice as wide.
#if defined(__x86_64__) && defined(__ELF__)
#define WIDE __attribute__((target_clones("avx2", "default")))
#else
#define WIDE
#endif

WIDE void fill(float* __restrict a, std::int32_t low, std::int32_t high, float v) {
  for (std::int32_t b = low; b <= high; ++b) a[b] = v;
}

WIDE void add(float* __restrict a, std::int32_t low, std::int32_t high, float v) {
  for (std::int32_t b = low; b <= high; ++b) a[b] += v;
}

WIDE void scale(float* __restrict out, const float* __restrict a, std::int32_t low,
                std::int32_t high, float w) {
  for (std::int32_t b = low; b <= high; ++b) out[b] = w * a[b];
}

// out = the smaller of a and b, at most 1.
WIDE void lesser(float* __restrict out, const float* __restrict a, const float* __restrict b,
                 std::int32_t low, std::int32_t high) {
  for (std::int32_t i = low; i <= high; ++i) out[i] = std::min(std::min(a[i], b[i]), 1.0f);
}

// `from` held from 0 to 1 (in place), into `out` or added to it times `w`.
WIDE void clamped(float* __restrict out, float* __restrict from, std::int32_t low,
                  std::int32_t high, float w, bool accumulate) {
  if (!accumulate) {
    for (std::int32_t b = low; b <= high; ++b) out[b] = std::min(std::max(from[b], 0.0f), 1.0f);
    return;
  }
  for (std::int32_t b = low; b <= high; ++b) from[b] = std::min(std::max(from[b], 0.0f), 1.0f);
  for (std::int32_t b = low; b <= high; ++b) out[b] += w * from[b];
}

// The losses a path lands on, band by band: `from[b]`, or the worse of
// `from[b]` and `from[b + 1]` (two_bands); into `out`, or added times `w`.
WIDE void landed_losses(float* __restrict out, const float* __restrict from, std::int32_t low,
                        std::int32_t high, bool two_bands, float w, bool accumulate) {
  if (!two_bands && !accumulate) {
    for (std::int32_t b = low; b <= high; ++b) out[b] = from[b];
  } else if (!two_bands) {
    for (std::int32_t b = low; b <= high; ++b) out[b] += w * from[b];
  } else if (!accumulate) {
    for (std::int32_t b = low; b <= high; ++b) out[b] = std::max(from[b], from[b + 1]);
  } else {
    for (std::int32_t b = low; b <= high; ++b) out[b] += w * std::max(from[b], from[b + 1]);
  }
}

}  // namespace

void survival_programme::work_backwards(std::size_t kept, bool first_table) {
  // The band arithmetic divides by the resolution at every path: a constant
  // for the resolutions in use or tried, so that no division is a division.
  switch (rules_.resolution) {
    case 1:
      return work_backwards_at<1>(kept, first_table);
    case 2:
      return work_backwards_at<2>(kept, first_table);
    case 5:
      return work_backwards_at<5>(kept, first_table);
    case 10:
      return work_backwards_at<10>(kept, first_table);
    default:
      return work_backwards_at<0>(kept, first_table);
  }
}

template <int Resolution>
void survival_programme::work_backwards_at(std::size_t kept, bool first_table) {
  const double p = rules_.repeat_action_probability;
  const std::int64_t k = rules_.frame_skip;
  const std::int32_t r = Resolution > 0 ? Resolution : rules_.resolution;
  const std::int32_t bands = ceil_div(width, r);
  // Two full tables by row and band, in turn the next step's (`next`) and
  // the one being made (`now`), and where each may hold values other than 1.
  // The end's table: every bird alive there is saved.
  std::vector<float> next(rows * std::size_t(bands), 0.0f), now(rows * std::size_t(bands), 1.0f);
  if (then_) end_losses(next, bands);
  std::vector<span> next_written(rows, span{0, bands - 1});
  std::vector<span> now_written(rows, span{0, -1});
  std::vector<float> nothing(static_cast<std::size_t>(bands)),
      flapping(static_cast<std::size_t>(bands)), value(static_cast<std::size_t>(bands));
  tables_.assign(std::min(kept, steps_), table{});
  std::array<std::int32_t, max_frame_skip + 1>
      offsets{};  // a path's heights, tick by tick, from its start
  std::vector<double> landing;

  // The bands whose every height, moved by `off`, lies in [low, high]; and
  // those with some height that does.
  const auto all_in = [&](std::int32_t low, std::int32_t high, std::int32_t off) {
    return span{ceil_div(low - off - lowest_y10, r),
                floor_div(high - off - lowest_y10 - (r - 1), r)};
  };
  const auto some_in = [&](std::int32_t low, std::int32_t high, std::int32_t off) {
    return span{ceil_div(low - off - lowest_y10 - (r - 1), r),
                floor_div(high - off - lowest_y10, r)};
  };

  const std::size_t last = first_table ? 0 : 1;  // step 0's table only for a branch
  for (std::size_t i = steps_; i-- > last;) {
    const std::int64_t t = start_ + k * std::int64_t(i);
    const auto n = std::size_t(step_ticks(i));
    const tick_scene* scene = &ticks_[std::size_t(t - start_)];  // scene[s - 1]: tick t + s
    // Where the tick before left a bird alive (at a branch's start, anywhere).
    span alive_now{0, bands - 1};
    if (i > 0) {
      const tick_scene& before = ticks_[std::size_t(t - start_) - 1];
      alive_now = alive_now.meet(all_in(before.low, before.high, 0));
    }
    bool any_touch = false;
    for (std::size_t s = 1; s <= n; ++s)
      any_touch |= scene[s - 1].touches_end > scene[s - 1].touches_begin;
    // A flap lands j ticks late with probability p^j (1 - p), or is lost
    // when every tick of the step sticks.
    landing.assign(n, 0);
    double lost = 1;
    for (std::size_t j = 0; j < n; ++j) {
      landing[j] = lost * (1 - p);
      lost *= p;
    }
    // The bands from which a path (flap_at: the tick its flap goes through,
    // or -1) stays alive through the step; `offsets` its course.
    const auto follow = [&](std::size_t row, int flap_at, span heights) {
      offsets[0] = 0;
      std::int32_t off = 0, v = v10_of(row);
      for (std::size_t s = 1; s <= n; ++s) {
        if (flap_at == int(s) - 1) v = flap_v10;
        off += v;
        v += gravity10;
        offsets[s] = off;
        heights = heights.meet(all_in(scene[s - 1].low, scene[s - 1].high, off));
      }
      return heights;
    };
    // The path just followed, from the bands `alive`, ending in row
    // `end_row` of the next table: into `out`, or added to it times `w`
    // (accumulate), each band's loss.
    //
    // The heights of a band land in one band of the next table or in two
    // next to each other; the band's loss is the worse of theirs, so that it
    // bounds the loss of every height in it (the programme's values are
    // upper bounds, exact with bands of one tenth).
    const auto path_values = [&](span alive, std::size_t end_row, float* __restrict out, float w,
                                 bool accumulate) {
      const std::int32_t shift = floor_div(offsets[n], r);
      const std::int32_t shift_high = floor_div(r - 1 + offsets[n], r);
      const float* __restrict from = &next[end_row * std::size_t(bands)] + shift;
      if (!any_touch) {
        // The next table's losses are from 0 to 1 already.
        landed_losses(out, from, alive.low, alive.high, shift_high != shift, w, accumulate);
        return;
      }
      float* __restrict val = value.data();
      landed_losses(val, from, alive.low, alive.high, shift_high != shift, 1.0f, false);
      // The pick-ups on the way, the latest first, so that the first touch
      // decides: a branch's value in place of the next table's, or a cost.
      for (std::size_t s = n; s >= 1; --s) {
        for (std::uint32_t x = scene[s - 1].touches_end; x-- > scene[s - 1].touches_begin;) {
          const touch& tc = touches_[x];
          const span hit = alive.meet(some_in(tc.low, tc.high, offsets[s - 1]));
          if (hit.empty()) continue;
          if (tc.branch < 0) {
            for (std::int32_t b = hit.low; b <= hit.high; ++b) val[b] += tc.cost;
            continue;
          }
          const survival_programme& branch = *branches_[std::size_t(tc.branch)];
          const table& first = branch.tables_[0];
          const std::int32_t branch_r = branch.rules_.resolution;
          // The rest of the step in the touched scene: its pipes move at the
          // new speed a tick after the touch.
          span kept = hit;
          for (std::size_t u = s + 1; u <= n; ++u) {
            const auto& [low, high] = branch.lead_in_[u - 1];
            kept = kept.meet(all_in(low, high, offsets[u]));
          }
          for (std::int32_t b = hit.low; b <= hit.high; ++b) {
            if (b < kept.low || b > kept.high) {
              val[b] = 1.0f;
            } else if (branch_r == r) {
              val[b] = std::max(first.at(end_row, b + shift), first.at(end_row, b + shift_high)) +
                       tc.cost;
            } else {
              // The branch's bands that the band's heights land in, the worst.
              const std::int32_t low = b * r + offsets[n], high = low + r - 1;
              float v = 0;
              for (std::int32_t x = floor_div(low, branch_r); x <= floor_div(high, branch_r); ++x)
                v = std::max(v, first.at(end_row, x));
              val[b] = v + tc.cost;
            }
          }
        }
      }
      // From 0 (a green one's cost is a gain) to 1.
      clamped(out, val, alive.low, alive.high, w, accumulate);
    };

    for (std::size_t row = 0; row < rows; ++row) {
      float* __restrict out = &now[row * std::size_t(bands)];
      // Alive now, and no higher than a flap from an alive height allows.
      const std::int32_t bf = below_flap(row);
      const span heights = alive_now.meet({floor_div(bf, r), floor_div(width - 1 + bf, r)});
      if (heights.empty()) {
        fill(out, now_written[row].low, now_written[row].high, 1.0f);
      } else {
        fill(out, now_written[row].low, std::min(now_written[row].high, heights.low - 1), 1.0f);
        fill(out, std::max(now_written[row].low, heights.high + 1), now_written[row].high, 1.0f);
      }
      now_written[row] = heights;
      if (heights.empty()) continue;
      float* __restrict nv = nothing.data();
      float* __restrict pv = flapping.data();
      // Nothing, which is also a flap lost: the bird falls through the step.
      const span fall = follow(row, -1, heights);
      if (!fall.empty() && row + n < rows) {
        fill(nv, heights.low, fall.low - 1, 1.0f);
        path_values(fall, row + n, nv, 1.0f, false);
        fill(nv, fall.high + 1, heights.high, 1.0f);
      } else {
        fill(nv, heights.low, heights.high, 1.0f);
      }
      // A flap: its landings weighted, summed directly (small losses keep
      // their precision).
      scale(pv, nv, heights.low, heights.high, float(lost));
      for (std::size_t j = 0; j < n; ++j) {
        const auto w = float(landing[j]);
        const span landed = follow(row, int(j), heights);
        if (landed.empty()) {
          add(pv, heights.low, heights.high, w);
          continue;
        }
        add(pv, heights.low, landed.low - 1, w);
        path_values(landed, n - j - 1, pv, w, true);
        add(pv, landed.high + 1, heights.high, w);
      }
      lesser(out, nv, pv, heights.low, heights.high);
      valued_ += heights.high - heights.low + 1;
    }

    if (i < tables_.size()) {
      // Kept: each row's bands whose loss is below 1.
      table& tb = tables_[i];
      tb.first.resize(rows);
      tb.offset.resize(rows);
      tb.length.resize(rows);
      for (std::size_t row = 0; row < rows; ++row) {
        const float* out = &now[row * std::size_t(bands)];
        span s = now_written[row];
        while (!s.empty() && out[s.low] >= 1.0f) ++s.low;
        while (!s.empty() && out[s.high] >= 1.0f) --s.high;
        tb.first[row] = s.low;
        tb.offset[row] = std::uint32_t(tb.loss.size());
        tb.length[row] = s.empty() ? 0 : std::uint32_t(s.high - s.low + 1);
        if (!s.empty()) tb.loss.insert(tb.loss.end(), out + s.low, out + s.high + 1);
      }
      tb.loss.shrink_to_fit();
    }
    std::swap(now, next);
    std::swap(now_written, next_written);
  }
}

void survival_programme::end_losses(std::vector<float>& out, std::int32_t bands) const {
  // A band's loss is the worst of the leg's bands its heights fall in, so
  // that it bounds each of theirs.
  const table& first = then_->tables_[0];
  const std::int32_t r = rules_.resolution, leg_r = then_->rules_.resolution;
  for (std::size_t row = 0; row < rows; ++row) {
    float* o = &out[row * std::size_t(bands)];
    for (std::int32_t b = 0; b < bands; ++b) {
      const std::int32_t low = b * r, high = std::min(width - 1, low + r - 1);
      float v = 0;
      for (std::int32_t x = low / leg_r; x <= high / leg_r; ++x) v = std::max(v, first.at(row, x));
      o[b] = v;
    }
  }
}

bool survival_programme::scene_matches(std::size_t i, const main::struct_state& world) const {
  if (i >= scenes_.size()) return false;
  const main::struct_state& s = scenes_[i];
  return world.pipes == s.pipes && world.variables == s.variables && world.abilities == s.abilities;
}

double survival_programme::table_loss(std::size_t i, lattice_bird b) const {
  if (i >= steps_) return then_ ? then_->table_loss(0, b) : 0;  // alive at the end: saved, or on
  if (i >= tables_.size()) return 1;  // (beyond the tables kept: not asked for)
  const int row = row_of(b.v10);
  // A bird on the rows, at a height a flap could have brought it to, is in
  // the table; any other (one that has not flapped yet, or a world made by
  // hand) is followed on until it flaps.
  if (row >= 0 && b.y10 >= lowest_y10 + below_flap(std::size_t(row)) &&
      b.y10 <= highest_y10 + below_flap(std::size_t(row))) {
    return tables_[i].at(std::size_t(row), band_of(b.y10));
  }
  return loss(i, b);
}

double survival_programme::path_loss(std::size_t i, lattice_bird b, int flap_at) const {
  const std::int64_t t = start_ + rules_.frame_skip * std::int64_t(i);
  const std::int64_t n = step_ticks(i);
  double cost = 0;
  const survival_programme* branch = nullptr;
  std::int64_t touched = 0;  // the tick of the branch's touch
  for (std::int64_t s = 1; s <= n; ++s) {
    const tick_scene& sc = ticks_[std::size_t(t - start_ + s - 1)];
    if (flap_at == s - 1) b.v10 = flap_v10;
    for (std::uint32_t x = sc.touches_begin; x < sc.touches_end; ++x) {
      const touch& tc = touches_[x];
      if (b.y10 < tc.low || b.y10 > tc.high) continue;
      if (tc.branch >= 0 && branch == nullptr) {
        branch = branches_[std::size_t(tc.branch)].get();
        touched = s;
      }
      cost += tc.cost;
    }
    b.y10 += b.v10;
    b.v10 += gravity10;
    // After a touch, the rest of the step is the touched scene's.
    std::int32_t low = sc.low, high = sc.high;
    if (branch != nullptr && s > touched)
      std::tie(low, high) = branch->lead_in_[std::size_t(s - 1)];
    if (b.y10 < low || b.y10 > high) return 1;
  }
  const double after = branch != nullptr ? branch->table_loss(0, b) : table_loss(i + 1, b);
  return std::clamp(after + cost, 0.0, 1.0);
}

survival_programme::choice survival_programme::choose(std::size_t i, lattice_bird b) const {
  choice c;
  if (i >= steps_) {
    if (then_) return then_->choose(0, b);
    c.loss[0] = c.loss[1] = 0;
    return c;
  }
  const double p = rules_.repeat_action_probability;
  const std::int64_t n = step_ticks(i);
  c.loss[0] = path_loss(i, b, -1);
  double flap = 0, weight = 1;
  for (std::int64_t j = 0; j < n; ++j) {
    flap += weight * (1 - p) * path_loss(i, b, int(j));
    weight *= p;
  }
  c.loss[1] = flap + weight * c.loss[0];
  c.action = c.loss[1] < c.loss[0] ? 1 : 0;
  return c;
}

bool survival_programme::alive_after(std::int64_t tick, std::int32_t y10) const {
  if (tick <= start_ || tick > end_)
    throw error("survival: alive_after asks of a tick outside the programme");
  const tick_scene& s = ticks_[std::size_t(tick - start_ - 1)];
  return y10 >= s.low && y10 <= s.high;
}

double survival_programme::loss(std::size_t i, lattice_bird b) const {
  const choice c = choose(i, b);
  return std::min(c.loss[0], c.loss[1]);
}

std::int64_t first_reach(const survival_rules& rules, const main::struct_state& world,
                         const random::sources::saved& draws, std::int64_t tick, std::int64_t end) {
  if (!rules.bonus) return end;
  random::sources sources(std::uint64_t{0});
  sources.restore(draws);
  const main::game_context game{sources, constants::bonus_abilities};
  main::struct_state ghost = world;
  for (std::int64_t t = tick; t < end; ++t) {
    ghost.bird = away;
    main::next_state_in_place(ghost, game);
    for (const main::struct_ability& a : ghost.abilities.visible) {
      if (overlaps_bird(a)) return t + 1;
    }
  }
  return end;
}

double survival_probability(const config& game, std::uint64_t seed, std::int64_t limit) {
  if (game.bonus) {
    throw error(
        "survival_probability: the exact programme is for games without pick-ups (bonus "
        "false): a pick-up touched changes the scene");
  }
  if (limit < 0) throw error("survival_probability: expected a tick limit of 0 or more");
  config settings = game;
  settings.obs_type = obs_kind::state;
  settings.num_levels = 0;
  Env e(settings);
  e.reset(seed);
  const Env::snapshot s = e.save();
  const survival_rules rules =
      reference_rules(game.frame_skip, game.repeat_action_probability, false);
  // Until its first flap the bird is off the rows: the first steps' tables
  // are kept for the bird's fall from its start.
  const std::size_t first_steps = std::size_t(64 / game.frame_skip + 2);
  survival_programme programme(rules, s.world, s.draws, 0, limit, first_steps);
  return 1 - programme.loss(0, lattice_of(s.world.bird));
}

}  // namespace gapbird::env
