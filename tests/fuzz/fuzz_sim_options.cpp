// gapbird-sim's option values on arbitrary text: the --keys and --script
// values on the whole input, and the whole command line on the input split
// at NUL bytes (one argument each, behind the program name).
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/support.hpp"
#include "tools/sim/options.hpp"

namespace {

using gapbird_fuzz::require;
using namespace gapbird::sim;

std::size_t items_in(std::string_view text) {
  return text.empty() ? 0 : std::size_t(std::count(text.begin(), text.end(), ',')) + 1;
}

// Problems are shown on a terminal: one line, printable text only.
void check_problem(const std::string& problem) {
  for (const char c : problem) {
    require(c >= 32 && c < 127, "a usage error is printable text on one line");
  }
}

void check_keys(const std::vector<key_press>& keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    require(keys[i].tick >= 0, "a key's tick is not negative");
    require(!keys[i].key.empty(), "a key has a name");
    require(keys[i].key != "space", "the space key is handed over as \" \"");
    require(keys[i].key.find(',') == std::string::npos, "a key name holds no separator");
    require(i == 0 || keys[i - 1].tick <= keys[i].tick, "keys are ordered by tick");
  }
}

void check_script(std::string_view text, const std::vector<gapbird::Number>& script) {
  require(script.size() == items_in(text), "one script value per item");
  for (const gapbird::Number& n : script) {
    gapbird::Number back;
    require(gapbird::parse_number(gapbird::to_text(n), back) && back == n,
            "a script value prints to text that reads back as the same number");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<key_press> keys;
  std::string problem = parse_keys(text, keys);
  if (problem.empty()) {
    require(keys.size() == items_in(text), "one key per item");
    check_keys(keys);
  } else {
    check_problem(problem);
  }

  std::vector<gapbird::Number> script;
  problem = parse_script(text, script);
  if (problem.empty()) {
    check_script(text, script);
  } else {
    check_problem(problem);
  }

  // The command line: the input's NUL-separated pieces as arguments.
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == 0) {
      pieces.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  std::vector<const char*> argv{"gapbird-sim"};
  for (const std::string& p : pieces) argv.push_back(p.c_str());
  argv.push_back(nullptr);
  options parsed;
  problem = parse_options(int(argv.size() - 1), argv.data(), parsed);
  if (problem.empty()) {
    check_keys(parsed.keys);
    require(!(parsed.state_text && parsed.state_file), "one start state at most");
    require(!parsed.ticks || *parsed.ticks >= 0, "a tick count is not negative");
  } else {
    check_problem(problem);
  }
  return 0;
}
