/*
 * Steps through argv by the counts from x11_following_count.
 */
#include "starter/x11_options.hpp"

namespace starter {

x11_scan scan_x11_options(int argc, char* const* argv) {
  int g = 1;
  while (g < argc) {
    int following = x11_following_count(argv[g]);
    if (following < 0) {
      break;
    }
    // With argc 2, "-bg" at 1 lacks its argument: 1 + 1 + 1 > 2.
    if (g + following + 1 > argc) {
      return x11_scan{g, g};
    }
    g += following + 1;
  }
  return x11_scan{g, 0};
}

}  // namespace starter
