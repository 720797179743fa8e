/*
 * Turns the simulator's command line into one options value and builds the help text.
 * parse_options walks the arguments once, passes a value that needs decoding to one of the smaller
 * parsers, and then checks whether the collected options go together. Errors travel as return
 * values: empty text means success, and other text is the message, which the argument loop
 * prefixes with the option's name. Results are built in locals and stored at the end, so a failed
 * parse leaves the caller's value as it was. Nothing here opens a named file or plays a game.
 */
#include "tools/sim/options.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "game/excerpt.hpp"

namespace gapbird::sim {

// Defaults and the list of ids are read from env::config, the two tick limits and env_id_names()
// when the text is built, so those parts follow a change there. The rest is fixed wording and has
// to be edited by hand when an option or a check in parse_options changes.
std::string usage() {
  const env::config defaults;
  return std::string(
      "Usage: gapbird-sim [OPTION]...\n"
      "Plays Gapbird without a window: from a new world (or a given state) it applies\n"
      "key presses and ticks and prints the final world state as one line, the same\n"
      "text the game prints when it ends.\n"
      "\n"
      "Start:\n"
      "  --script V,V,...    scripted random draws (12 is an integer, 12.5 a real);\n"
      "                      the last value repeats; an empty list draws 0\n"
      "  --seed N            seed the normal random sources, so a run repeats\n"
      "  --bonus on|off      pick-ups on or off (default " +
      std::string(defaults.bonus ? "on" : "off") +
      ")\n"
      "  --state TEXT        start from this printed state instead of a new world\n"
      "  --state-file FILE   the same, read from FILE (at most 16 MiB): a file, a pipe\n"
      "                      or FIFO, a character device, or - for standard input\n"
      "Play:\n"
      "  --env-id ID         play by a registered id's rules: " +
      env::env_id_names() +
      "\n"
      "                      (it fixes --ceiling, --frame-skip, --repeat-action-probability\n"
      "                      and --max-episode-ticks; give none of those with it)\n"
      "  --keys T:KEY,...    before tick T press KEY: space, s, S, up, ...\n"
      "                      (several for one tick apply in the order given)\n"
      "  --max-episode-ticks N  stop after N ticks (default: at game over, at most " +
      std::to_string(default_tick_limit) +
      ")\n"
      "  --frame-skip K      play in steps of K ticks, as an env with frame_skip K does:\n"
      "                      --keys then names only space, at ticks where a step starts\n"
      "                      (multiples of K); --trace prints a state a step\n"
      "  --repeat-action-probability P\n"
      "                      sticky actions, as an env with repeat_action_probability P:\n"
      "                      before every tick the previous tick's key is used instead\n"
      "                      with probability P (draws seeded by --seed)\n"
      "  --ceiling           the game also ends when the bird is wholly above the scene\n"
      "                      (its bottom edge at or above the top line)\n"
      "  --par               instead of playing, par: the longest game from the start\n"
      "                      under the ceiling rule, within --max-episode-ticks (default " +
      std::to_string(default_par_tick_limit) +
      "),\n"
      "                      printed as one --keys line (empty: no key); with sticky\n"
      "                      actions the closed-loop planner's game, its flaps as asked;\n"
      "                      needs --seed or --script; no --keys, --trace, --png, --frames\n"
      "  --survival          instead of playing, the exact programme's best chance of\n"
      "                      reaching --max-episode-ticks (default " +
      std::to_string(default_par_tick_limit) +
      ") under the frame skip\n"
      "                      and sticky actions, for a game without pick-ups (--bonus off)\n"
      "  (--ticks and --sticky: the old spellings of --max-episode-ticks and\n"
      "                      --repeat-action-probability, for this release)\n"
      "Output:\n"
      "  --trace             print every state from the start state on, one per line\n"
      "  --summary           print 'ticks=N over=yes|no' on standard error (with --par,\n"
      "                      of the game found, and 'par=exact' or 'par=lower-bound')\n"
      "  --png FILE          write the final state's frame (640 x 960) as PNG\n"
      "  --frames DIR        write every state's frame as DIR/000000.png, ...\n"
      "  --help              show this text\n"
      "\n"
      "The game-over test (a pipe, the ground, and with --ceiling the bird wholly above\n"
      "the scene) runs after every new state (tick or key), never on the start state;\n"
      "the run stops at the first state for which it holds.\n"
      "Exit status: 0 done, 2 bad usage, an unreadable state or output that cannot be\n"
      "written, 3 a game rule failed (or memory ran out).\n");
}

namespace {

// The parts are views into text and stay valid only as long as its characters do. Empty parts are
// kept: "a,,b" gives "a", "" and "b". Empty text gives one empty part, not none, which is why
// parse_script and parse_keys test for empty text before they call this.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      // After a trailing separator start equals the size of text; substr allows that and yields
      // the final empty part.
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string quoted(std::string_view s) { return quoted_excerpt(s, 40); }

}  // namespace

// The value is set in a scratch config, so env::set applies its own checks and a refused value
// never reaches o. The caller must pass a name that env::find_setting knows, because the result is
// dereferenced at once.
std::string parse_env_setting(const char* setting, std::string_view text, options& o) {
  env::config c;
  const env::setting& s = *env::find_setting(setting);
  try {
    if (s.type == env::setting_type::integer) {
      std::int64_t v = 0;
      const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      // from_chars stops at the first character that is not part of the number, so "4x" parses as
      // 4 with r.ptr short of the end; comparing r.ptr with the end refuses it. A value too large
      // for the type sets r.ec.
      if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) {
        return "expected a whole number, given " + quoted(text);
      }
      env::set(c, s, v);
    } else {
      Number n;
      if (!parse_number(text, n)) return "expected a number, given " + quoted(text);
      env::set(c, s, n.to_double());
    }
  } catch (const env::setting_error& e) {
    return e.what();  // the one list's words: the setting, its range, the value
  }
  // The target is picked by type alone: an integer setting goes to frame_skip, any other to
  // sticky. That holds for the two names parse_options passes; a further setting would need its
  // own case here.
  if (s.type == env::setting_type::integer) {
    o.frame_skip = c.frame_skip;
  } else {
    o.sticky = c.repeat_action_probability;
  }
  return {};
}

std::string parse_count(std::string_view text, std::int64_t& out) {
  std::int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // A minus sign is legal for a signed from_chars, so "-3" parses and is turned away by v < 0,
  // while "-0" passes as 0. A leading plus or space is refused, and 9223372036854775808 fails
  // through r.ec.
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || v < 0) {
    return "expected a whole number from 0 to 9223372036854775807, given " + quoted(text);
  }
  out = v;
  return {};
}

// Works like parse_count but over the full unsigned range. No sign test is needed, since
// from_chars takes no minus sign for an unsigned type and so reports "-1" as an error.
std::string parse_seed(std::string_view text, std::uint64_t& out) {
  std::uint64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return "expected a whole number from 0 to 18446744073709551615, given " + quoted(text);
  }
  out = v;
  return {};
}

// Empty text is a success with an empty list. The first bad value ends the parse, and its position
// in the message counts from 1.
std::string parse_script(std::string_view text, std::vector<Number>& out) {
  std::vector<Number> values;
  if (!text.empty()) {
    const auto parts = split(text, ',');
    for (std::size_t i = 0; i < parts.size(); ++i) {
      Number n;
      // The printed form reads back +inf.0 and +nan.0, but a draw is a
      // coordinate or a size: only finite values make a game.
      if (!parse_number(parts[i], n) || !std::isfinite(n.to_double())) {
        return "value " + std::to_string(i + 1) + " is not a number: " + quoted(parts[i]);
      }
      values.push_back(n);
    }
  }
  out = std::move(values);
  return {};
}

// Each item is TICK:KEY, so "12:space" becomes tick 12 with key " ". Key names are not checked
// against a list here; any text that is not empty is kept.
std::string parse_keys(std::string_view text, std::vector<key_press>& out) {
  std::vector<key_press> keys;
  if (!text.empty()) {
    const auto parts = split(text, ',');
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string_view item = parts[i];
      // The first colon divides the item, so a key name may itself contain one: "3::" is tick 3
      // with key ":". A comma cannot be a key, because the list has already been split at commas.
      const std::size_t colon = item.find(':');
      const std::string where = "key " + std::to_string(i + 1) + " " + quoted(item) + ": ";
      if (colon == std::string_view::npos) return where + "expected TICK:KEY";
      std::int64_t tick = 0;
      const std::string bad_tick = parse_count(item.substr(0, colon), tick);
      if (!bad_tick.empty()) return where + "the tick: " + bad_tick;
      const std::string_view name = item.substr(colon + 1);
      if (name.empty()) return where + "expected a key name after the colon";
      // Both "space" and a literal blank end up as " ", so the later check in parse_options has
      // one spelling to compare with.
      keys.push_back(key_press{tick, name == "space" ? std::string(" ") : std::string(name)});
    }
  }
  // Ticks in order; keys of one tick keep the order they were given in.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const key_press& a, const key_press& b) { return a.tick < b.tick; });
  out = std::move(keys);
  return {};
}

// Works in two stages: the loop reads the arguments in order and returns at the first bad one,
// then the checks below it look at combinations, which therefore do not depend on argument order.
// A repeated option replaces its earlier value, except --keys, which adds up. --help does not end
// the parse, so a later mistake is still reported.
std::string parse_options(int argc, const char* const* argv, options& out) {
  options o;
  // Filled whether or not an id is given, because --env-id may come after the flags it conflicts
  // with; the comparison waits until the loop is done.
  std::vector<std::string> protocol_flags;  // the flags an id fixes, as given
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      continue;
    }
    if (arg == "--trace") {
      o.trace = true;
      continue;
    }
    if (arg == "--summary") {
      o.summary = true;
      continue;
    }
    if (arg == "--ceiling") {
      o.ceiling = true;
      protocol_flags.emplace_back("--ceiling");
      continue;
    }
    if (arg == "--par") {
      o.par = true;
      continue;
    }
    if (arg == "--survival") {
      o.survival = true;
      continue;
    }
    // An option that takes a value needs an entry here and a branch in the chain below. Listed
    // without a branch, it would be accepted and its value dropped.
    static constexpr std::string_view with_value[] = {"--script",
                                                      "--seed",
                                                      "--bonus",
                                                      "--state",
                                                      "--state-file",
                                                      "--keys",
                                                      "--ticks",
                                                      "--max-episode-ticks",
                                                      "--png",
                                                      "--frames",
                                                      "--frame-skip",
                                                      "--sticky",
                                                      "--repeat-action-probability",
                                                      "--env-id"};
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Splits at the first equals sign, so "--png=a=b.png" gives the value "a=b.png". "--script="
    // gives a value that is present but empty, which the optional keeps apart from a missing one.
    if (const std::size_t eq = arg.find('=');
        arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    // A plain flag written with a value, such as "--trace=1", also ends here: it matched none of
    // the comparisons above and its name is not in the list.
    if (std::find(std::begin(with_value), std::end(with_value), name) == std::end(with_value)) {
      return "unknown option " + quoted(arg) + " (see --help)";
    }
    if (!value) {
      if (i + 1 >= argc) return std::string(name) + ": expected a value";
      // The next argument is taken whatever it looks like, so a lone "-" works for --state-file,
      // and "--png --trace" names a file "--trace". Advancing i keeps the loop from reading the
      // value as an option.
      value = argv[++i];
    }
    const std::string_view v = *value;
    std::string problem;
    if (name == "--script") {
      std::vector<Number> s;
      problem = parse_script(v, s);
      // The optional is set even for an empty list, so an empty script still counts as given when
      // --par asks for --seed or --script. Storing before problem is tested does no harm, as o is
      // discarded on an error.
      o.script = std::move(s);
    } else if (name == "--seed") {
      std::uint64_t s = 0;
      problem = parse_seed(v, s);
      o.seed = s;
    } else if (name == "--bonus") {
      if (v == "on") {
        o.bonus = true;
      } else if (v == "off") {
        o.bonus = false;
      } else {
        problem = "expected on or off, given " + quoted(v);
      }
    } else if (name == "--state") {
      o.state_text = std::string(v);
    } else if (name == "--state-file") {
      o.state_file = std::string(v);
    } else if (name == "--keys") {
      std::vector<key_press> k;
      problem = parse_keys(v, k);
      // Lists from several --keys options are merged. Appending before the stable sort keeps
      // command-line order within a tick: "5:s" followed by "2:space,5:up" gives 2:space, 5:s,
      // 5:up.
      o.keys.insert(o.keys.end(), k.begin(), k.end());
      std::stable_sort(o.keys.begin(), o.keys.end(),
                       [](const key_press& a, const key_press& b) { return a.tick < b.tick; });
    } else if (name == "--ticks" || name == "--max-episode-ticks") {
      if (name == "--ticks") o.deprecated.push_back("--ticks: use --max-episode-ticks");
      std::int64_t n = 0;
      problem = parse_count(v, n);
      o.ticks = n;
      // The name is stored as typed, so a conflict with --env-id is reported under the spelling
      // the user gave.
      protocol_flags.push_back(std::string(name));
    } else if (name == "--frame-skip" || name == "--sticky" ||
               name == "--repeat-action-probability") {
      if (name == "--sticky") o.deprecated.push_back("--sticky: use --repeat-action-probability");
      problem = parse_env_setting(
          name == "--frame-skip" ? "frame_skip" : "repeat_action_probability", v, o);
      protocol_flags.push_back(std::string(name));
    } else if (name == "--env-id") {
      // The id is only checked and remembered here; its settings are applied after the loop, once
      // it is known that no conflicting flag was given.
      if (env::find_env_id(v) == nullptr) {
        problem = "expected one of " + env::env_id_names() + ", given " + quoted(v);
      } else {
        o.env_id = std::string(v);
      }
    } else if (name == "--png") {
      o.png = std::string(v);
    } else if (name == "--frames") {
      o.frames = std::string(v);
    }
    if (!problem.empty()) return std::string(name) + ": " + problem;
  }
  if (o.state_text && o.state_file) return "give --state or --state-file, not both";
  if (o.env_id) {
    // The id is the protocol: its settings, none of them given again.
    if (!protocol_flags.empty()) {
      return protocol_flags.front() + ": " + *o.env_id +
             " fixes it (give either --env-id or the protocol's flags)";
    }
    // Has to run before the --keys check below, which must see the id's frame skip and sticky
    // probability rather than the defaults.
    const env::config c = env::with_id(*env::find_env_id(*o.env_id));
    o.ceiling = c.ceiling;
    o.frame_skip = c.frame_skip;
    o.sticky = c.repeat_action_probability;
    // With no positive limit in the id, ticks stays unset. It cannot hold a user's value at this
    // point, because giving one has already been refused above.
    if (c.max_episode_ticks > 0) o.ticks = c.max_episode_ticks;
  }
  if (o.frame_skip > 1 || o.sticky > 0) {
    // An agent's steps: a flap where a step starts, nothing else.
    for (const key_press& k : o.keys) {
      // With a frame skip of 4, a key at tick 8 passes and one at tick 10 leaves 2 and is refused.
      // With sticky actions alone the skip is 1, every tick divides evenly, and only the key name
      // matters.
      if (k.key != " " || k.tick % o.frame_skip != 0) {
        return "--keys: with --frame-skip or sticky actions, only space at ticks where a step "
               "starts "
               "(multiples of " +
               std::to_string(o.frame_skip) + "), given " +
               quoted(std::to_string(k.tick) + ":" + (k.key == " " ? "space" : k.key));
      }
    }
    if (o.frames)
      return "--frames: not with --frame-skip or sticky actions (use --trace, a state a step)";
  }
  if (o.par && o.survival) return "give --par or --survival, not both";
  if (o.survival) {
    // An unset --bonus counts as on here, so --bonus off has to be given explicitly.
    if (o.bonus.value_or(true)) {
      return "--survival: the exact programme is for games without pick-ups: give --bonus off";
    }
    if (!o.keys.empty() || o.trace || o.png || o.frames || o.state_text || o.state_file) {
      return "--survival: prints one chance; --keys, --trace, --png, --frames and --state do "
             "not apply";
    }
  }
  if (o.par) {
    // The schedule found must replay: the same draws, and nothing but space.
    if (!o.seed && !o.script) return "--par: give --seed or --script, so that the game repeats";
    // Unlike --survival, a start state is accepted here, since the schedule is searched from
    // whatever start is given.
    if (!o.keys.empty() || o.trace || o.png || o.frames) {
      return "--par: prints a key schedule; --keys, --trace, --png and --frames do not apply";
    }
  }
  // The one place where out is written, reached after every check has passed.
  out = std::move(o);
  return {};
}

}  // namespace gapbird::sim
