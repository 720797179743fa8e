#include "platform/worldloop/key_names.hpp"

#include <SDL_keyboard.h>

#include <cstring>

namespace worldloop {
namespace {

// The number of bytes of the UTF-8 sequence that starts with `lead`, or 0.
int utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// Whether `text` is exactly one character that can be seen or is a space.
bool one_character(const char* text) {
  auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x20 || lead == 0x7F) return false;
  int length = utf8_length(lead);
  if (length == 0 || std::strlen(text) != static_cast<std::size_t>(length)) return false;
  for (int i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return false;
  }
  return true;
}

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Keys whose SDL name is not the word we want: the modifiers, named without
// "left" and with an "r" for the right-hand one.
const char* modifier_word(SDL_Keycode key) {
  switch (key) {
    case SDLK_LSHIFT:
      return "shift";
    case SDLK_RSHIFT:
      return "rshift";
    case SDLK_LCTRL:
      return "control";
    case SDLK_RCTRL:
      return "rcontrol";
    case SDLK_LALT:
      return "alt";
    case SDLK_RALT:
      return "ralt";
    case SDLK_LGUI:
      return "super";
    case SDLK_RGUI:
      return "rsuper";
    default:
      return nullptr;
  }
}

// SDL's name of the key, lower-cased, spaces as hyphens: "up", "escape",
// "f1", "pageup", "keypad-enter".
std::string word_for(SDL_Keycode key) {
  if (const char* word = modifier_word(key)) return word;
  std::string word = SDL_GetKeyName(key);
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == ' ') c = '-';
  }
  return word.empty() ? "unknown" : word;
}

}  // namespace

std::string key_name(SDL_Keycode key, Uint16 mods, const char* text) {
  if (text != nullptr && one_character(text)) return text;

  // Keycodes below the scancode bit are the character the key types
  // unshifted in the current layout.
  bool character = (key & SDLK_SCANCODE_MASK) == 0 && key >= 0x20 && key != 0x7F;
  if (!character) return word_for(key);
  if (key >= 'a' && key <= 'z') {
    bool shift = (mods & KMOD_SHIFT) != 0;
    bool caps = (mods & KMOD_CAPS) != 0;
    if (shift != caps) return std::string(1, static_cast<char>(key - 'a' + 'A'));
  }
  return utf8(static_cast<char32_t>(key));
}

}  // namespace worldloop
