// Key names from SDL's key press data: the layout's text when it typed one
// character, the keycode with Shift or Caps Lock otherwise, words for keys
// that type nothing.
#include <gtest/gtest.h>

#include "platform/worldloop/key_names.hpp"

namespace {

struct key_case {
  SDL_Keycode key;
  Uint16 mods;
  const char* text;  // the text typed with the press, or null
  const char* name;
};

TEST(KeyNames, ByTextKeycodeAndModifiers) {
  const key_case cases[] = {
      // The layout's text wins: shifted punctuation, non-ASCII letters.
      {SDLK_SPACE, KMOD_NONE, " ", " "},
      {SDLK_s, KMOD_NONE, "s", "s"},
      {SDLK_s, KMOD_LSHIFT, "S", "S"},
      {SDLK_1, KMOD_LSHIFT, "!", "!"},
      {SDLK_SEMICOLON, KMOD_RSHIFT, ":", ":"},
      {SDLK_e, KMOD_NONE, "\xC3\xA9", "\xC3\xA9"},
      {SDLK_KP_1, KMOD_NUM, "1", "1"},
      // Without text (Ctrl held, an input method holding the text back):
      // the keycode, letters upper-cased by Shift or Caps Lock but not both.
      {SDLK_SPACE, KMOD_NONE, nullptr, " "},
      {SDLK_s, KMOD_NONE, nullptr, "s"},
      {SDLK_s, KMOD_LSHIFT, nullptr, "S"},
      {SDLK_s, KMOD_RSHIFT, nullptr, "S"},
      {SDLK_s, KMOD_CAPS, nullptr, "S"},
      {SDLK_s, KMOD_CAPS | KMOD_LSHIFT, nullptr, "s"},
      {SDLK_s, KMOD_LCTRL, nullptr, "s"},
      {SDLK_1, KMOD_NONE, nullptr, "1"},
      {SDLK_SLASH, KMOD_NONE, nullptr, "/"},
      {0xE9, KMOD_NONE, nullptr, "\xC3\xA9"},  // a layout's own letter key
      // Text that is not one visible character does not name a key.
      {SDLK_s, KMOD_NONE, "", "s"},
      {SDLK_s, KMOD_NONE, "st", "s"},
      {SDLK_RETURN, KMOD_NONE, "\r", "return"},
      {SDLK_s, KMOD_NONE, "\xC3", "s"},  // a cut UTF-8 sequence
      // Keys that type nothing are lower-case words.
      {SDLK_UP, KMOD_NONE, nullptr, "up"},
      {SDLK_DOWN, KMOD_LSHIFT, nullptr, "down"},
      {SDLK_LEFT, KMOD_NONE, nullptr, "left"},
      {SDLK_RIGHT, KMOD_NONE, nullptr, "right"},
      {SDLK_ESCAPE, KMOD_NONE, nullptr, "escape"},
      {SDLK_RETURN, KMOD_NONE, nullptr, "return"},
      {SDLK_TAB, KMOD_NONE, nullptr, "tab"},
      {SDLK_BACKSPACE, KMOD_NONE, nullptr, "backspace"},
      {SDLK_DELETE, KMOD_NONE, nullptr, "delete"},
      {SDLK_LSHIFT, KMOD_LSHIFT, nullptr, "shift"},
      {SDLK_RSHIFT, KMOD_RSHIFT, nullptr, "rshift"},
      {SDLK_LCTRL, KMOD_NONE, nullptr, "control"},
      {SDLK_RALT, KMOD_NONE, nullptr, "ralt"},
      {SDLK_F1, KMOD_NONE, nullptr, "f1"},
      {SDLK_F12, KMOD_NONE, nullptr, "f12"},
      {SDLK_PAGEUP, KMOD_NONE, nullptr, "pageup"},
      {SDLK_KP_ENTER, KMOD_NONE, nullptr, "keypad-enter"},
      {SDLK_UNKNOWN, KMOD_NONE, nullptr, "unknown"},
  };
  for (const key_case& c : cases) {
    EXPECT_EQ(worldloop::key_name(c.key, c.mods, c.text), c.name)
        << "keycode " << c.key << " mods " << c.mods << " text " << (c.text ? c.text : "(none)");
  }
}

}  // namespace
