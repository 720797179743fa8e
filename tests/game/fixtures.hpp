#pragma once
// Small helpers shared by the game tests.
#include <gtest/gtest.h>

#include <vector>

#include "game/constants.hpp"
#include "game/main.hpp"
#include "game/printer.hpp"
#include "game/random.hpp"

namespace gapbird::testing {

// Restores normal mode and the bonus after each test, so tests can switch
// the module state freely.
class GameTest : public ::testing::Test {
 protected:
  void TearDown() override {
    random::remove_predictive();
    constants::enable_bonus();
  }
  static std::vector<Number> script(std::initializer_list<double> values) {
    std::vector<Number> out;
    for (double v : values) {
      if (v == static_cast<long long>(v)) {
        out.emplace_back(static_cast<long long>(v));
      } else {
        out.emplace_back(v);
      }
    }
    return out;
  }
};

inline main::struct_ability placed(const main::struct_ability& a, Number x, Number y) {
  main::struct_ability out = a;
  out.pos = Point{x, y};
  return out;
}

}  // namespace gapbird::testing
