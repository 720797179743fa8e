#pragma once
// Outside text quoted in a message: never more than a short excerpt, and
// never a raw control byte (a terminal would act on it, and a NUL would cut
// the message short).
#include <cstddef>
#include <string>
#include <string_view>

namespace gapbird {

// At most `limit` bytes of `text` between double quotes, followed by "..."
// inside the quotes when it was cut. Printable ASCII stands as it is, a quote
// and a backslash are escaped, every other byte is written \xNN.
inline std::string quoted_excerpt(std::string_view text, std::size_t limit) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text.substr(0, limit)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 0xf];
    }
  }
  if (text.size() > limit) out += "...";
  return out + '"';
}

}  // namespace gapbird
