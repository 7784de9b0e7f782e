/*
 * Pins how shortcut texts become key combinations and how registrations share a key grab. Two
 * table tests feed parse_accelerator: one takes the modifiers and keysym it finds on through
 * describe_combo to the text shown to people, the other expects the exact error. The last test
 * drives the fake registry from register to press to unregister, and its log tells when keys are
 * grabbed and released. Its steps build on each other, so their order matters.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/accelerator.hpp"
#include "platform/fake/fake_global_shortcuts.hpp"

namespace quorlane::platform {
namespace {

TEST(Accelerator, ModifiersAndKeysInAnyCase) {
  struct Case {
    const char* text;
    std::uint16_t modifiers;
    std::uint32_t keysym;
    const char* shown;
  };
  // Aliases end in one form: Option is shown as Alt, Meta as Super. Letters have lower-case
  // keysyms but are shown in upper case, and Shift leaves the keysym alone: Shift+Digit7 stays
  // '7'. A repeated modifier counts once.
  const Case cases[] = {
      {"CommandOrControl+Shift+K", kModControl | kModShift, 'k', "Ctrl+Shift+K"},
      {"ctrl + alt + delete", kModControl | kModAlt, 0xffff, "Ctrl+Alt+Delete"},
      {"Super+Space", kModSuper, 0x20, "Super+Space"},
      {"Alt+F4", kModAlt, 0xffc1, "Alt+F4"},
      {"F24", 0, 0xffd5, "F24"},
      {"Shift+Digit7", kModShift, '7', "Shift+7"},
      {"Control+KeyQ", kModControl, 'q', "Ctrl+Q"},
      {"Option+ArrowLeft", kModAlt, 0xff51, "Alt+Left"},
      {"Ctrl+/", kModControl, '/', "Ctrl+/"},
      {"Meta+Numpad5", kModSuper, 0xffb5, "Super+Numpad5"},
      {"Shift+Shift+Escape", kModShift, 0xff1b, "Shift+Escape"},
  };
  for (const Case& c : cases) {
    const auto combo = parse_accelerator(c.text);
    ASSERT_TRUE(combo.has_value()) << c.text << ": " << combo.error();
    EXPECT_EQ(combo->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(combo->keysym, c.keysym) << c.text;
    EXPECT_EQ(describe_combo(*combo), c.shown);
  }
}

TEST(Accelerator, MalformedTextsSayWhy) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The key must come last. In "A+Ctrl" the key is already taken, so even a modifier after it
  // counts as a second key.
  const Case cases[] = {
      {"", "empty accelerator"},
      {"  ", "empty accelerator"},
      {"Ctrl+Shift", "accelerator \"Ctrl+Shift\" has no key"},
      {"Ctrl+A+B", "accelerator \"Ctrl+A+B\" has more than one key"},
      {"A+Ctrl", "accelerator \"A+Ctrl\" has more than one key"},
      {"Ctrl++", "accelerator \"Ctrl++\" has an empty part"},
      {"Hyper+A", "unknown key \"Hyper\" in accelerator \"Hyper+A\""},
      {"Ctrl+F25", "unknown key \"F25\" in accelerator \"Ctrl+F25\""},
      {"Ctrl+F01", "unknown key \"F01\" in accelerator \"Ctrl+F01\""},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_accelerator(c.text).error(), c.error) << c.text;
}

TEST(ShortcutRegistry, GrabsAreCountedByKeysAndHandlersByRegistration) {
  fake::FakeGlobalShortcuts shortcuts;
  std::vector<std::string> calls;
  ASSERT_TRUE(shortcuts.register_shortcut("Ctrl+A", "x", [&] { calls.push_back("x1"); }).has_value());
  // The same pair again replaces the handler and grabs nothing more.
  ASSERT_TRUE(shortcuts.register_shortcut("Ctrl+A", "x", [&] { calls.push_back("x2"); }).has_value());
  ASSERT_TRUE(shortcuts.register_shortcut("control+a", "y", [&] { calls.push_back("y"); }).has_value());
  shortcuts.press_accelerator("Ctrl+A");
  EXPECT_EQ(calls, (std::vector<std::string>{"x2", "y"}));
  // A registration is found by its text as given, not by its keys: "ctrl+A" means the same
  // combination, yet only "Ctrl+A" and "control+a" were registered.
  EXPECT_EQ(shortcuts.unregister_shortcut("ctrl+A", "x").error(), "accelerator \"ctrl+A\" is not registered");
  ASSERT_TRUE(shortcuts.unregister_shortcut("Ctrl+A", "x").has_value());
  // y still holds these keys under its own spelling, so the release waits for the last
  // registration.
  EXPECT_TRUE(shortcuts.grabbed("Ctrl+A"));
  ASSERT_TRUE(shortcuts.unregister_shortcut("control+a", "y").has_value());
  EXPECT_EQ(shortcuts.log(), (std::vector<std::string>{"grab Ctrl+A", "release Ctrl+A"}));
  EXPECT_EQ(shortcuts.register_shortcut("Nope", "z", [] {}).error(),
            "unknown key \"Nope\" in accelerator \"Nope\"");
  // A page's accelerator shows escaped, quotes included, and cut.
  EXPECT_EQ(shortcuts.unregister_shortcut(std::string("\x1b\"\xE2\x80\xAE") + '\0', "x").error(),
            R"(accelerator "\u{1b}\"\u{202e}\0" is not registered)");
  // Each echo is cut by itself at 512 characters: the key keeps 512 k's, the whole text "Ctrl+"
  // and 507.
  EXPECT_EQ(shortcuts.register_shortcut("Ctrl+" + std::string(100'000, 'k'), "x", [] {}).error(),
            "unknown key \"" + std::string(512, 'k') + "\xE2\x80\xA6\" in accelerator \"Ctrl+" +
                std::string(507, 'k') + "\xE2\x80\xA6\"");
}

}  // namespace
}  // namespace quorlane::platform
