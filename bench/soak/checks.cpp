// The rules every state of a soak game is held to. They are written from the
// rules' own statements (positions, order of draws, lifetimes), not by
// calling the functions under test, so that a fault in either shows up as a
// difference.
#include <algorithm>
#include <cmath>
#include <string>

#include "bench/soak/soak.hpp"
#include "game/main.hpp"
#include "game/printer.hpp"
#include "game/reader.hpp"

namespace gapbird::soak {

using main::struct_abilities;
using main::struct_ability;
using main::struct_bird;
using main::struct_pipe;
using main::struct_state;
using main::struct_variables;

namespace {

// The spacing of consecutive pipes: pipe-gap plus pipe-width. Each pipe is
// moved by its own rounded subtraction, so spacings drift by a few units in
// the last place over a pipe's life; far less than this.
constexpr double spacing = 336.75;
constexpr double spacing_tolerance = 1e-9;

std::string text(const Number& n) { return to_text(n); }
template <class T>
std::string text(const T& v) {
  return main::to_text(v);
}

bool is_catalogue_entry(const struct_ability& a, const struct_ability& entry) {
  return a.image == entry.image && a.next == entry.next;
}

bool is_catalogue_kind(const struct_ability& a) {
  return is_catalogue_entry(a, main::slow_ability) || is_catalogue_entry(a, main::fast_ability);
}

// The bird's rectangle (213, y)-(294, y + 57) against an ability's
// (pos)-(pos + 40 x 40), four strict comparisons in the rules' order. Number
// arithmetic, as in the game, so reals round the same way.
bool touches(const struct_bird& bird, const Point& p) {
  return Number(213) < p.x + Number(40) && Number(294) > p.x && bird.y < p.y + Number(40) &&
         bird.y + Number(57) > p.y;
}

bool integer_in(const Number& n, std::int64_t low, std::int64_t high) {
  return n.is_integer() && n.integer() >= low && n.integer() < high;
}

std::string describe_lists(const char* what, const std::vector<struct_ability>& expected,
                           const std::vector<struct_ability>& found) {
  return std::string(what) + ": expected " + text(expected) + ", found " + text(found);
}

// The active list one tick later: each time less one tick, those still at or
// above 0 kept.
std::vector<struct_ability> counted_down(const std::vector<struct_ability>& active) {
  std::vector<struct_ability> out;
  for (const struct_ability& a : active) {
    const Number left = a.time - Number(1.0 / 28.0);
    if (Number(0) <= left) {
      out.push_back(a);
      out.back().time = left;
    }
  }
  return out;
}

// The variables that an active list imposes on the initial ones: the last
// ability's effect first. Slow adds 1 to the scroll speed; fast takes 1
// away but never goes below 5.
struct_variables imposed(const std::vector<struct_ability>& active) {
  struct_variables v = main::initial_variables;
  for (auto it = active.rbegin(); it != active.rend(); ++it) {
    if (is_catalogue_entry(*it, main::slow_ability)) {
      v.scroll_speed = v.scroll_speed + Number(1);
    } else {
      v.scroll_speed = max(Number(5), v.scroll_speed - Number(1));
    }
  }
  return v;
}

std::string check_pipes_step(const struct_state& before, const struct_state& after,
                             world_context& ctx) {
  const Number& speed = before.variables.scroll_speed;
  std::vector<struct_pipe> expected;
  for (const struct_pipe& p : before.pipes) {
    const Number x = p.x - speed;
    if (x + Number(104) > Number(0)) expected.push_back(struct_pipe{p.gap_y, x});
  }
  if (expected.empty()) return "pipes: every pipe left the scene, yet the step did not fail";
  if (expected.size() < 6) {
    const Number x = (Number(232.75) + expected.back().x) + Number(104);
    if (ctx.scripted) {
      expected.push_back(struct_pipe{Number(120) + ctx.script.take(), x});
    } else {
      if (after.pipes.size() != expected.size() + 1) {
        return "pipes: expected one new pipe, found " + text(after.pipes);
      }
      const Number& gap = after.pipes.back().gap_y;
      if (!integer_in(gap, 120, 560))
        return "pipes: new pipe's gap-y " + text(gap) + " not in 120..559";
      expected.push_back(struct_pipe{gap, x});
    }
  }
  if (after.pipes != expected) {
    return "pipes: expected " + text(expected) + ", found " + text(after.pipes);
  }
  return {};
}

std::string check_abilities_step(const struct_state& before, const struct_state& after,
                                 world_context& ctx) {
  const Number& speed = before.variables.scroll_speed;
  const struct_bird& bird = before.bird;  // the step tests the bird before its move

  // The visible ones moved and culled: they keep their order and lead the
  // refilled list.
  std::vector<struct_ability> kept;
  for (const struct_ability& a : before.abilities.visible) {
    if (!a.pos) return "abilities: an unplaced ability was visible";
    const Number x = a.pos->x - speed;
    if (x + Number(40) > Number(0)) {
      kept.push_back(a);
      kept.back().pos->x = x;
    }
  }
  const auto kept_count = static_cast<std::int64_t>(kept.size());
  // The scripted sampler answers the whole catalogue, then the first entry
  // for every further one asked; the platform's answers as many as asked and
  // none for a negative count.
  const std::int64_t added = ctx.scripted ? std::max<std::int64_t>(2, ctx.target - kept_count)
                                          : std::max<std::int64_t>(0, ctx.target - kept_count);

  std::vector<struct_ability> visible;
  std::vector<struct_ability> active = counted_down(before.abilities.active);
  for (const struct_ability& a : kept) (touches(bird, *a.pos) ? active : visible).push_back(a);

  if (ctx.scripted) {
    for (std::int64_t i = 0; i < added; ++i) {
      struct_ability a = i == 1 ? main::fast_ability : main::slow_ability;
      const Number x = ctx.script.take();
      const Number y = ctx.script.take();
      a.pos = Point{x, y};
      (touches(bird, *a.pos) ? active : visible).push_back(a);
    }
    if (after.abilities.visible != visible)
      return describe_lists("visible", visible, after.abilities.visible);
    if (after.abilities.active != active)
      return describe_lists("active", active, after.abilities.active);
    return {};
  }

  // Platform sources: the new ones are of unknown kinds and positions; they
  // follow the known ones in each list.
  const auto& av = after.abilities.visible;
  const auto& aa = after.abilities.active;
  if (av.size() < visible.size() || !std::equal(visible.begin(), visible.end(), av.begin())) {
    return describe_lists("visible (leading kept ones)", visible, av);
  }
  if (aa.size() < active.size() || !std::equal(active.begin(), active.end(), aa.begin())) {
    return describe_lists("active (counted down, then picked up)", active, aa);
  }
  const std::size_t new_visible = av.size() - visible.size();
  const std::size_t new_active = aa.size() - active.size();
  if (static_cast<std::int64_t>(new_visible + new_active) != added) {
    return "abilities: expected " + std::to_string(added) + " new pick-ups (target " +
           std::to_string(ctx.target) + ", " + std::to_string(kept_count) + " kept), found " +
           std::to_string(new_visible + new_active);
  }
  for (std::size_t i = 0; i < new_visible + new_active; ++i) {
    const bool picked = i >= new_visible;
    const struct_ability& a = picked ? aa[active.size() + i - new_visible] : av[visible.size() + i];
    if (!is_catalogue_kind(a) || !a.pos || !integer_in(a.pos->x, 300, 2000) ||
        !integer_in(a.pos->y, 30, 550) ||
        a.time != (is_catalogue_entry(a, main::slow_ability) ? main::slow_ability.time
                                                             : main::fast_ability.time)) {
      return "abilities: a new pick-up is not a placed catalogue entry: " + text(a);
    }
    if (touches(bird, *a.pos) != picked) {
      return std::string("abilities: a new pick-up ") +
             (picked ? "picked up without touching" : "left visible while touching") +
             " the bird: " + text(a);
    }
  }
  return {};
}

}  // namespace

std::string check_shape(const struct_state& s) {
  if (s.pipes.empty() || s.pipes.size() > 6) {
    return "pipes: " + std::to_string(s.pipes.size()) + " pipes (expected 1 to 6)";
  }
  for (std::size_t i = 1; i < s.pipes.size(); ++i) {
    const double a = s.pipes[i - 1].x.to_double();
    const double b = s.pipes[i].x.to_double();
    if (!(a < b)) return "pipes: not in ascending x: " + text(s.pipes);
    if (!(std::fabs((b - a) - spacing) <= spacing_tolerance)) {
      return "pipes: consecutive pipes not 336.75 apart: " + text(s.pipes);
    }
  }
  if (s.variables.gravity != main::initial_variables.gravity ||
      s.variables.momentum != main::initial_variables.momentum ||
      !(s.variables.scroll_speed >= Number(5))) {
    return "variables out of bounds: " + text(s.variables);
  }
  for (const struct_ability& a : s.abilities.visible) {
    if (!a.pos || !is_catalogue_kind(a)) return "visible: not a placed catalogue entry: " + text(a);
  }
  for (const struct_ability& a : s.abilities.active) {
    if (!a.pos || !is_catalogue_kind(a) || !(a.time >= Number(0)) || !(a.time <= Number(30))) {
      return "active: not a placed catalogue entry with 0 to 30 seconds left: " + text(a);
    }
  }
  return {};
}

std::string check_new_world(const struct_state& s, world_context& ctx) {
  if (s.bird != struct_bird{Number(480), Number(0)}) return "new world: bird " + text(s.bird);
  if (s.pipes.size() != 1 || s.pipes[0].x != Number(640))
    return "new world: pipes " + text(s.pipes);
  const Number& gap = s.pipes[0].gap_y;
  if (ctx.scripted) {
    const Number expected = Number(120) + ctx.script.take();
    if (gap != expected) return "new world: gap-y " + text(gap) + ", expected " + text(expected);
  } else if (!integer_in(gap, 120, 560)) {
    return "new world: gap-y " + text(gap) + " not in 120..559";
  }
  if (s.score != Number(0)) return "new world: score " + text(s.score);
  if (s.variables != main::initial_variables) return "new world: variables " + text(s.variables);
  if (!s.abilities.visible.empty() || !s.abilities.active.empty()) {
    return "new world: abilities " + text(s.abilities);
  }
  return {};
}

std::string check_step(const struct_state& before, const struct_state& after, world_context& ctx) {
  const struct_bird bird{before.bird.y + before.bird.v_y,
                         before.bird.v_y + before.variables.gravity};
  if (after.bird != bird) return "bird: expected " + text(bird) + ", found " + text(after.bird);
  // The draws come in this order: the new pipe, then the new pick-ups.
  if (std::string e = check_pipes_step(before, after, ctx); !e.empty()) return e;
  const Number score = before.score + Number(0.1);
  if (after.score != score)
    return "score: expected " + text(score) + ", found " + text(after.score);
  const struct_variables variables = imposed(before.abilities.active);
  if (after.variables != variables) {
    return "variables: expected " + text(variables) + ", found " + text(after.variables);
  }
  return check_abilities_step(before, after, ctx);
}

std::string check_key(const struct_state& before, std::string_view key, const struct_state& after,
                      world_context& ctx) {
  if (key == "s") return check_new_world(after, ctx);
  struct_state expected = before;
  if (key == " ") expected.bird = struct_bird{before.bird.y, -before.variables.momentum};
  if (after != expected) return "key: expected " + text(expected) + ", found " + text(after);
  return {};
}

bool game_over(const struct_state& s) {
  const Number& top = s.bird.y;
  const Number bottom = top + Number(57);
  if (bottom >= Number(800)) return true;
  for (const struct_pipe& p : s.pipes) {
    const Number right = p.x + Number(104);
    const bool across = Number(213) < right && Number(294) > p.x;
    if (across && top < p.gap_y && bottom > Number(0)) return true;
    const Number lower_top = p.gap_y + Number(280);
    if (across && top < Number(960) && bottom > lower_top) return true;
  }
  return false;
}

std::string check_round_trip(const struct_state& s, std::string& text_out, std::string& again,
                             bool with_line_break) {
  text_out.clear();
  main::print(text_out, s);
  struct_state read;
  try {
    if (with_line_break) {
      read = main::read_state(text_out + "\n");
    } else {
      read = main::read_state(text_out);
    }
  } catch (const main::read_error& e) {
    return std::string("printed state does not read back: ") + e.what();
  }
  if (read != s) return "printed state reads back as a different state: " + main::to_text(read);
  again.clear();
  main::print(again, read);
  if (again != text_out) return "state read back prints differently: " + again;
  return {};
}

}  // namespace gapbird::soak
