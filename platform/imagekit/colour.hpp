#pragma once
// ImageKit's colour table: the named colours that images may use.
#include <cstdint>
#include <optional>
#include <string_view>

namespace imagekit {

struct colour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const colour&, const colour&) = default;
};

// Looks a name up, ignoring case and spaces ("Medium Sea Green" is
// "mediumseagreen"). Empty for an unknown name.
std::optional<colour> find_colour(std::string_view name) noexcept;

// As find_colour, but an unknown name is an error that names it.
colour colour_named(std::string_view name);

}  // namespace imagekit
