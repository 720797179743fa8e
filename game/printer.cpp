/*
 * Appends the text form of the game's values to a string the caller supplies. Overload resolution
 * picks the printer for each field, so a record writes its own brackets and hands its fields on,
 * down to numbers, positions, icons and effects. A value puts no space before or after itself; the
 * enclosing record or list does that. The order of the fields here is the order in which
 * reader.cpp expects them, so the two have to change together.
 */
#include "game/printer.hpp"

#include <cmath>

namespace gapbird::main {

void print(std::string& out, const Number& n) { append_text(out, n); }

void print(std::string& out, const Point& p) {
  out += "(point ";
  print(out, p.x);
  out += ' ';
  print(out, p.y);
  out += ')';
}

void print(std::string& out, const std::optional<Point>& p) {
  if (p) {
    print(out, *p);
  } else {
    out += "#f";
  }
}

// An icon without a label prints its size instead, each side rounded up to a whole number: 39.2 by
// 50 gives #<image:40x50>.
void print(std::string& out, const imagekit::image& img) {
  out += "#<image:";
  if (!img.label().empty()) {
    out += img.label();
  } else {
    out += std::to_string(static_cast<long long>(std::ceil(img.width())));
    out += 'x';
    out += std::to_string(static_cast<long long>(std::ceil(img.height())));
  }
  out += '>';
}

void print(std::string& out, const abilities::effect& e) {
  out += "#<procedure:";
  out += e.name();
  out += '>';
}

void print(std::string& out, const struct_bird& b) {
  out += "(struct-bird ";
  print(out, b.y);
  out += ' ';
  print(out, b.v_y);
  out += ')';
}

void print(std::string& out, const struct_pipe& p) {
  out += "(struct-pipe ";
  print(out, p.gap_y);
  out += ' ';
  print(out, p.x);
  out += ')';
}

void print(std::string& out, const struct_variables& v) {
  out += "(struct-variables ";
  print(out, v.gravity);
  out += ' ';
  print(out, v.momentum);
  out += ' ';
  print(out, v.scroll_speed);
  out += ')';
}

void print(std::string& out, const struct_ability& a) {
  out += "(struct-ability ";
  print(out, a.image);
  out += ' ';
  print(out, a.time);
  out += ' ';
  print(out, a.pos);
  out += ' ';
  print(out, a.next);
  out += ')';
}

void print(std::string& out, const struct_abilities& a) {
  out += "(struct-abilities ";
  print(out, a.visible);
  out += ' ';
  print(out, a.active);
  out += ')';
}

void print(std::string& out, const struct_state& s) {
  out += "(struct-state ";
  print(out, s.bird);
  out += ' ';
  print(out, s.pipes);
  out += ' ';
  print(out, s.score);
  out += ' ';
  print(out, s.variables);
  out += ' ';
  print(out, s.abilities);
  out += ')';
}

}  // namespace gapbird::main
