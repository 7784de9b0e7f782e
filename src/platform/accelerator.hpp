#pragma once
// Accelerator texts of global shortcuts: modifiers and one key joined by
// '+', e.g. "CommandOrControl+Shift+K", "Alt+F4", "Ctrl+Space". Words are
// compared without regard to case and may carry blanks around them.
//
//   modifiers  Shift; Control, Ctrl; Alt, Option; Super, Meta, Cmd, Command;
//              CommandOrControl, CmdOrCtrl, CmdOrControl, CommandOrCtrl
//              (Control on this platform)
//   keys       A-Z (also KeyA), 0-9 (also Digit0), F1-F24, Numpad0-Numpad9,
//              Space, Enter/Return, Tab, Backspace, Escape/Esc, Delete/Del,
//              Insert, Home, End, PageUp, PageDown, Up/Down/Left/Right (also
//              ArrowUp ...), PrintScreen, ScrollLock, Pause, and the
//              punctuation keys by character or name (Minus "-", Equal "=",
//              Comma ",", Period ".", Slash "/", Semicolon ";", Quote "'",
//              BracketLeft "[", BracketRight "]", Backslash "\", Backquote "`")
//
// A key is named by its X keysym, the number the X protocol gives it
// (these are protocol values, not a header's).

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quorlane::platform {

// Modifier bits, as the X protocol numbers them.
enum ModifierBits : std::uint16_t {
  kModShift = 1u << 0,
  kModControl = 1u << 2,
  kModAlt = 1u << 3,    // Mod1
  kModSuper = 1u << 6,  // Mod4
};

struct KeyCombo {
  std::uint16_t modifiers = 0;
  std::uint32_t keysym = 0;
  friend auto operator<=>(const KeyCombo&, const KeyCombo&) = default;
};

[[nodiscard]] Result<KeyCombo> parse_accelerator(std::string_view text);

// "Ctrl+Shift+K" and so on, for messages.
[[nodiscard]] std::string describe_combo(const KeyCombo& combo);

}  // namespace quorlane::platform
