#pragma once
#include <stdexcept>

namespace imagekit {

// Raised for a value an image cannot be made of: an unknown colour name, a
// negative size, mismatched lists of images and points.
class error : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace imagekit
