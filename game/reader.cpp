/*
 * Parses the printed form of a game state back into its records in one pass from left to right.
 * read_state builds a reader over the text, and state() descends through one method per record,
 * each taking its fields in printed order. A single position moves forward through the text, and
 * the methods for fields start by consuming the blanks in front of them. Icons and effects are
 * looked up in the ABILITIES catalogue by their printed names. The first mismatch throws a
 * read_error with the current position, so several methods move back to the start of the bad item
 * before failing.
 */
#include "game/reader.hpp"

#include "game/abilities.hpp"
#include "game/excerpt.hpp"
#include "game/main.hpp"
#include "platform/imagekit/colour.hpp"

namespace gapbird::main {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class reader {
 public:
  explicit reader(std::string_view t) : t_(t) {}

  struct_state state() {
    blanks();
    open("struct-state");
    struct_state s;
    s.bird = bird();
    s.pipes = list<struct_pipe>("a list of struct-pipe", [this] { return pipe(); });
    s.score = number("the score");
    s.variables = variables();
    s.abilities = abilities_record();
    close();
    blanks();
    if (pos_ != t_.size()) fail("expected the end of the text after the state");
    return s;
  }

 private:
  // Reports pos_ as it stands, so a caller that has read past the faulty item must reset it first.
  [[noreturn]] void fail(const std::string& what) const {
    const std::string found =
        pos_ >= t_.size() ? "the end of the text" : quoted_excerpt(t_.substr(pos_), 16);
    throw read_error(pos_, what + ", found " + found);
  }

  void blanks() {
    while (pos_ < t_.size() && is_blank(t_[pos_])) ++pos_;
  }

  // One separating run of blanks before the next item.
  void separator() {
    if (pos_ >= t_.size() || !is_blank(t_[pos_])) fail("expected a space");
    blanks();
  }

  // substr throws if its start lies beyond the end, so the methods here keep pos_ at or below the
  // text's size.
  bool starts_with(std::string_view s) const { return t_.substr(pos_).starts_with(s); }

  void open(std::string_view name) {
    if (pos_ < t_.size() && t_[pos_] == '(' && t_.substr(pos_ + 1).starts_with(name)) {
      const std::size_t after = pos_ + 1 + name.size();
      // The name must end here, so that (listing is not taken for (list.
      if (after < t_.size() && (is_blank(t_[after]) || t_[after] == ')')) {
        pos_ = after;
        return;
      }
      if (after >= t_.size()) {
        // The name is there and the text ends: what is missing is the rest.
        pos_ = after;
        fail("expected the fields of (" + std::string(name));
      }
    }
    fail("expected (" + std::string(name));
  }

  void close() {
    blanks();
    if (pos_ >= t_.size() || t_[pos_] != ')') fail("expected )");
    ++pos_;
  }

  // Stops before a bracket as well as a blank, so "12)" yields "12" and leaves the bracket for
  // close(). The result can be empty.
  std::string_view token() {
    const std::size_t start = pos_;
    while (pos_ < t_.size() && !is_blank(t_[pos_]) && t_[pos_] != '(' && t_[pos_] != ')') ++pos_;
    return t_.substr(start, pos_ - start);
  }

  Number number(const char* what) {
    separator();
    const std::size_t start = pos_;
    const std::string_view tok = token();
    Number n;
    if (tok.empty() || !parse_number(tok, n)) {
      pos_ = start;
      fail(std::string("expected a number (") + what + ")");
    }
    return n;
  }

  template <class T, class F>
  std::vector<T> list(const char* what, F item) {
    separator();
    std::vector<T> out;
    if (starts_with("'()")) {
      pos_ += 3;
      return out;
    }
    // Tested ahead of open() so that the message can say which kind of list was expected.
    if (!starts_with("(list")) fail(std::string("expected '() or (list: ") + what);
    open("list");
    // An empty list has only the form '(), so (list) is refused.
    if (pos_ < t_.size() && t_[pos_] == ')') fail("expected at least one element in (list ...)");
    for (;;) {
      out.push_back(item());  // each item reads its own separator first
      const std::size_t after_item = pos_;
      blanks();
      if (pos_ >= t_.size() || t_[pos_] == ')') break;
      // Goes back to the blanks just skipped, because the next item's separator() demands at least
      // one. In "(list A B)" the look ahead stops at B, and the position returns to the space
      // before it.
      pos_ = after_item;
    }
    close();
    return out;
  }

  struct_bird bird() {
    separator();
    open("struct-bird");
    struct_bird b;
    b.y = number("the bird's y");
    b.v_y = number("the bird's v-y");
    close();
    return b;
  }

  struct_pipe pipe() {
    separator();
    open("struct-pipe");
    struct_pipe p;
    p.gap_y = number("a pipe's gap-y");
    p.x = number("a pipe's x");
    close();
    return p;
  }

  struct_variables variables() {
    separator();
    open("struct-variables");
    struct_variables v;
    v.gravity = number("gravity");
    v.momentum = number("momentum");
    v.scroll_speed = number("scroll-speed");
    close();
    return v;
  }

  struct_abilities abilities_record() {
    separator();
    open("struct-abilities");
    struct_abilities a;
    a.visible = list<struct_ability>("a list of struct-ability", [this] { return ability(); });
    a.active = list<struct_ability>("a list of struct-ability", [this] { return ability(); });
    close();
    return a;
  }

  struct_ability ability() {
    separator();
    open("struct-ability");
    imagekit::image img = icon();
    Number time = number("an ability's time");
    std::optional<Point> pos = position();
    abilities::effect next = effect();
    close();
    return struct_ability{std::move(img), time, pos, next};
  }

  // Returns what lies between the prefix and the first '>', and moves past that '>'. With the
  // prefix #<image: the text #<image:hourglass:tomato> gives "hourglass:tomato". The result is a
  // view into the text being read, not a copy.
  std::string_view bracketed(std::string_view prefix, const char* what) {
    separator();
    if (!starts_with(prefix))
      fail(std::string("expected ") + std::string(prefix) + "...> (" + what + ")");
    const std::size_t start = pos_ + prefix.size();
    const std::size_t end = t_.find('>', start);
    if (end == std::string_view::npos)
      fail(std::string("expected > closing ") + std::string(prefix));
    pos_ = end + 1;
    return t_.substr(start, end - start);
  }

  imagekit::image icon() {
    const std::size_t at = pos_;
    const std::string_view label = bracketed("#<image:", "an ability's icon");
    // The catalogue's icons are shared rather than made again.
    for (const struct_ability& a : ABILITIES) {
      if (a.image.label() == label) return a.image;
    }
    constexpr std::string_view prefix = "hourglass:";
    if (label.starts_with(prefix)) {
      const std::string_view colour = label.substr(prefix.size());
      // The colour is looked up before the icon is made, so an unknown name ends in the read error
      // below.
      if (imagekit::find_colour(colour)) return abilities::hourglass(colour);
    }
    // bracketed() has already moved past the item. Returning to its start and skipping the blanks
    // makes the error point at the "#<" itself.
    pos_ = at;
    blanks();
    fail("expected an icon this game can make (#<image:hourglass:COLOUR> with a known colour)");
  }

  std::optional<Point> position() {
    separator();
    if (starts_with("#f")) {
      // Nothing checks here what follows #f; the separator() that starts effect() requires a
      // blank.
      pos_ += 2;
      return std::nullopt;
    }
    open("point");
    Point p;
    p.x = number("a position's x");
    p.y = number("a position's y");
    close();
    return p;
  }

  abilities::effect effect() {
    const std::size_t at = pos_;
    const std::string_view name = bracketed("#<procedure:", "an ability's effect");
    for (const struct_ability& a : ABILITIES) {
      // The effect is taken from the catalogue entry with the same name, so an effect can be read
      // back only if some entry there uses it.
      if (a.next.name() == name) return a.next;
    }
    pos_ = at;
    blanks();
    fail("expected a known effect (#<procedure:slow> or #<procedure:fast>)");
  }

  std::string_view t_;
  std::size_t pos_ = 0;
};

}  // namespace

// The reader lives only for this call, and the text must stay valid until it returns.
struct_state read_state(std::string_view text) { return reader(text).state(); }

}  // namespace gapbird::main
