#pragma once
// Key names: how the SDL window reports a key press. A key that produces a
// character is that one character (" ", "s", "S", "1", "!"); any other key
// is a lower-case word ("up", "escape", "return", "shift", "f1").
#include <SDL_keycode.h>

#include <string>

namespace worldloop {

// The name of a pressed key with keycode `key` and modifiers `mods`.
// `text` is the text the keyboard layout typed with this press (from the
// text-input event that follows the key press), or null when there is none.
// One character of text names the key exactly as the layout typed it,
// shifted punctuation included. Without text (text input held back by an
// input method, Ctrl held down) a character key is named by its keycode,
// letters upper-cased by Shift or Caps Lock (not both).
std::string key_name(SDL_Keycode key, Uint16 mods, const char* text);

}  // namespace worldloop
