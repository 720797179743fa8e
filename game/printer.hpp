#pragma once
// The printed form of the game's values: expression style, one line.
// A record prints as "(" its type name, then each field after one space,
// then ")"; a list as "'()" or "(list" and its elements; a Point as
// "(point X Y)", an absent position as "#f"; an ability's icon as
// "#<image:LABEL>" (for example #<image:hourglass:tomato>) and its effect as
// "#<procedure:NAME>" (for example #<procedure:slow>). The reader
// (reader.hpp) reads exactly this text back.
#include <optional>
#include <string>
#include <vector>

#include "game/records.hpp"

namespace gapbird::main {

void print(std::string& out, const Number& n);
void print(std::string& out, const Point& p);
void print(std::string& out, const std::optional<Point>& p);
void print(std::string& out, const imagekit::image& img);
void print(std::string& out, const abilities::effect& e);
void print(std::string& out, const struct_bird& b);
void print(std::string& out, const struct_pipe& p);
void print(std::string& out, const struct_variables& v);
void print(std::string& out, const struct_ability& a);
void print(std::string& out, const struct_abilities& a);
void print(std::string& out, const struct_state& s);

template <class T>
void print(std::string& out, const std::vector<T>& list) {
  if (list.empty()) {
    out += "'()";
    return;
  }
  out += "(list";
  for (const T& item : list) {
    out += ' ';
    print(out, item);
  }
  out += ')';
}

// The printed form as a new string (no line break).
template <class T>
std::string to_text(const T& value) {
  std::string out;
  print(out, value);
  return out;
}

}  // namespace gapbird::main
