/*
 * Turns accelerator texts into a modifier mask plus one X keysym, and such combos back into text
 * for messages. parse_accelerator splits at '+', trims and lowercases a part, then tries it as a
 * modifier and after that as a key. describe_combo goes the other way through key_name. Both
 * directions share the named key table and the same numeric bases for function and numpad keys, so
 * a change to one side has to be matched on the other.
 */
#include "platform/accelerator.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>

namespace quorlane::platform {

namespace {

// Changes ASCII letters only, independent of the locale; bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Expects a word already trimmed and lowercased, and matches it whole. Aliases map to the same
// bit, so "cmd" and "super" give equal combos.
std::optional<std::uint16_t> modifier_of(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 13> kModifiers = {{
      {"shift", kModShift},
      {"control", kModControl},
      {"ctrl", kModControl},
      {"alt", kModAlt},
      {"option", kModAlt},
      {"super", kModSuper},
      {"meta", kModSuper},
      {"cmd", kModSuper},
      {"command", kModSuper},
      {"commandorcontrol", kModControl},
      {"cmdorctrl", kModControl},
      {"cmdorcontrol", kModControl},
      {"commandorctrl", kModControl},
  }};
  for (const auto& [name, bit] : kModifiers) {
    if (name == word) return bit;
  }
  return std::nullopt;
}

// One spelling of a key. Aliases are separate rows with the same keysym, and key_name takes the
// first row that matches, so rows sharing a keysym should share their shown text as well.
struct NamedKey {
  // Must be lowercase, since it is compared with a lowercased word.
  std::string_view name;
  std::uint32_t keysym;
  std::string_view shown;
};

// clang-format off
constexpr NamedKey kNamedKeys[] = {
    {"space", 0x0020, "Space"},         {"enter", 0xff0d, "Enter"},        {"return", 0xff0d, "Enter"},
    {"tab", 0xff09, "Tab"},             {"backspace", 0xff08, "Backspace"}, {"escape", 0xff1b, "Escape"},
    {"esc", 0xff1b, "Escape"},          {"delete", 0xffff, "Delete"},      {"del", 0xffff, "Delete"},
    {"insert", 0xff63, "Insert"},       {"home", 0xff50, "Home"},          {"end", 0xff57, "End"},
    {"pageup", 0xff55, "PageUp"},       {"pagedown", 0xff56, "PageDown"},  {"up", 0xff52, "Up"},
    {"arrowup", 0xff52, "Up"},          {"down", 0xff54, "Down"},          {"arrowdown", 0xff54, "Down"},
    {"left", 0xff51, "Left"},           {"arrowleft", 0xff51, "Left"},     {"right", 0xff53, "Right"},
    {"arrowright", 0xff53, "Right"},    {"printscreen", 0xff61, "PrintScreen"},
    {"scrolllock", 0xff14, "ScrollLock"}, {"pause", 0xff13, "Pause"},
    {"minus", 0x002d, "-"},             {"-", 0x002d, "-"},                {"equal", 0x003d, "="},
    {"=", 0x003d, "="},                 {"comma", 0x002c, ","},            {",", 0x002c, ","},
    {"period", 0x002e, "."},            {".", 0x002e, "."},                {"slash", 0x002f, "/"},
    {"/", 0x002f, "/"},                 {"semicolon", 0x003b, ";"},        {";", 0x003b, ";"},
    {"quote", 0x0027, "'"},             {"'", 0x0027, "'"},                {"bracketleft", 0x005b, "["},
    {"[", 0x005b, "["},                 {"bracketright", 0x005d, "]"},     {"]", 0x005d, "]"},
    {"backslash", 0x005c, "\\"},        {"\\", 0x005c, "\\"},              {"backquote", 0x0060, "`"},
    {"`", 0x0060, "`"},
};
// clang-format on

std::optional<std::uint32_t> number_after(std::string_view word, std::string_view prefix, unsigned lo,
                                          unsigned hi) {
  // One or two digits must follow the prefix, so "f" and "f100" drop out here and n cannot exceed
  // 99.
  if (!word.starts_with(prefix) || word.size() == prefix.size() || word.size() > prefix.size() + 2) {
    return std::nullopt;
  }
  unsigned n = 0;
  for (char c : word.substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  // Refuses a leading zero, so "f05" is not another spelling of "f5". A lone "0" passes this line
  // and is left to the range check.
  if (word[prefix.size()] == '0' && word.size() > prefix.size() + 1) return std::nullopt;
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

std::optional<std::uint32_t> key_of(std::string_view word) {
  // The keysym of a Latin letter or digit equals its ASCII code. Letters use the lowercase one, so
  // "K" gives 0x6b with or without Shift, and Shift shows only in the modifier mask.
  if (word.size() == 1 && word[0] >= 'a' && word[0] <= 'z') return static_cast<std::uint32_t>(word[0]);
  if (word.size() == 1 && word[0] >= '0' && word[0] <= '9') return static_cast<std::uint32_t>(word[0]);
  if (word.size() == 4 && word.starts_with("key") && word[3] >= 'a' && word[3] <= 'z') {
    return static_cast<std::uint32_t>(word[3]);
  }
  if (word.size() == 6 && word.starts_with("digit") && word[5] >= '0' && word[5] <= '9') {
    return static_cast<std::uint32_t>(word[5]);
  }
  // Function keys have consecutive keysyms from F1 at 0xffbe: "f4" gives 0xffbe + 3 = 0xffc1. A
  // bare "f" was already taken as the letter above.
  if (auto n = number_after(word, "f", 1, 24)) return 0xffbe + (*n - 1);
  if (word.size() == 7 && word.starts_with("numpad") && word[6] >= '0' && word[6] <= '9') {
    return 0xffb0 + static_cast<std::uint32_t>(word[6] - '0');
  }
  for (const NamedKey& key : kNamedKeys) {
    if (key.name == word) return key.keysym;
  }
  return std::nullopt;
}

// The inverse of key_of, giving the display spelling: 0x6b becomes "K", 0xffc1 becomes "F4" and
// 0xffb7 becomes "Numpad7".
std::string key_name(std::uint32_t keysym) {
  if (keysym >= 'a' && keysym <= 'z') return std::string(1, static_cast<char>(keysym - 'a' + 'A'));
  if (keysym >= '0' && keysym <= '9') return std::string(1, static_cast<char>(keysym));
  if (keysym >= 0xffbe && keysym <= 0xffbe + 23) return fmt::format("F{}", keysym - 0xffbe + 1);
  if (keysym >= 0xffb0 && keysym <= 0xffb9) return fmt::format("Numpad{}", keysym - 0xffb0);
  for (const NamedKey& key : kNamedKeys) {
    if (key.keysym == keysym) return std::string(key.shown);
  }
  // Reached only for a keysym that key_of does not produce, for example in a KeyCombo filled in by
  // hand; the default 0 shows as "0x0".
  return fmt::format("0x{:x}", keysym);
}

}  // namespace

// Fails at the first bad part and returns no partial combo. "Ctrl+Shift+K" sets 0x4, then 0x1,
// giving modifiers 0x5, and ends with keysym 0x6b.
Result<KeyCombo> parse_accelerator(std::string_view text) {
  if (trimmed(text).empty()) return std::unexpected(std::string("empty accelerator"));
  // The page's text as an error shows it, between quotes.
  const auto shown = [](std::string_view part) { return echo_text(part, EchoStyle::quoted); };
  KeyCombo combo;
  bool have_key = false;
  std::size_t at = 0;
  for (;;) {
    std::size_t plus = text.find('+', at);
    // A '+' right after a separator would be an empty word; there is no
    // "+" key, so that is a malformed text.
    const std::string_view raw = text.substr(at, plus == std::string_view::npos ? text.npos : plus - at);
    const std::string word = lowered(trimmed(raw));
    // Also catches a trailing '+': for "Ctrl+" the last part starts at the end of the text, where
    // substr still yields an empty view.
    if (word.empty())
      return std::unexpected(fmt::format("accelerator \"{}\" has an empty part", shown(text)));
    // Tested before the word is looked up, so the key has to come last: "K+Ctrl" is refused just
    // like "K+L".
    if (have_key)
      return std::unexpected(fmt::format("accelerator \"{}\" has more than one key", shown(text)));
    if (auto bit = modifier_of(word)) {
      // Combining with OR makes a repeated modifier harmless: "Ctrl+Control+K" equals "Ctrl+K".
      combo.modifiers = static_cast<std::uint16_t>(combo.modifiers | *bit);
    } else if (auto key = key_of(word)) {
      combo.keysym = *key;
      have_key = true;
    } else {
      return std::unexpected(
          fmt::format("unknown key \"{}\" in accelerator \"{}\"", shown(trimmed(raw)), shown(text)));
    }
    if (plus == std::string_view::npos) break;
    at = plus + 1;
  }
  // Modifiers alone, such as "Ctrl+Shift", end up here.
  if (!have_key) return std::unexpected(fmt::format("accelerator \"{}\" has no key", shown(text)));
  return combo;
}

// The modifier order is fixed whatever order the text used, so equal combos read the same:
// "Shift+Ctrl+K" comes back as "Ctrl+Shift+K". The text for a combo from parse_accelerator parses
// back to that combo.
std::string describe_combo(const KeyCombo& combo) {
  std::string out;
  if (combo.modifiers & kModControl) out += "Ctrl+";
  if (combo.modifiers & kModAlt) out += "Alt+";
  if (combo.modifiers & kModShift) out += "Shift+";
  if (combo.modifiers & kModSuper) out += "Super+";
  return out + key_name(combo.keysym);
}

}  // namespace quorlane::platform
