#pragma once
#include <stdexcept>
#include <string>

namespace gapbird {

// The one exception type of the game model. Raised for the few wrong shapes
// that the C++ types cannot rule out (an empty pipe list to space a new pipe
// from, an unplaced ability moved or drawn, a negative sample count in normal
// mode, an integer overflow). The message names what was expected.
class error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace gapbird
