/*
 * Exercises registering and unregistering global hotkeys against a fake shortcut backend that logs
 * grabs and releases and can simulate key presses. A binding goes through the fixture's helper
 * into the shared application state and the backend; a simulated press then runs the stored
 * callback, which appends the binding's id to a list. The tests compare three views of one action:
 * the backend's log, the stored id-to-accelerator map and the list of pressed ids. They hold the
 * registry to one grab per key combination, however many ids share it. A last test covers the JSON
 * form of a binding.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/hotkeys.hpp"
#include "platform/fake/fake_global_shortcuts.hpp"
#include "support/poison.hpp"

namespace quorlane::desktop {
namespace {

class Hotkeys : public ::testing::Test {
 protected:
  std::expected<void, std::string> bind(const std::string& id, const std::string& accelerator) {
    // The callback captures the id by value because it outlives this call, while `this` stays
    // valid for as long as the fixture does.
    return register_hotkey(state_, shortcuts_, {id, accelerator}, [this, id] { pressed_.push_back(id); });
  }
  // Returns a copy made while the temporary guard holds the lock, so a test can compare it without
  // keeping the map locked.
  std::unordered_map<std::string, std::string> map() { return *state_.hotkeys.lock(); }

  state::AppState state_;
  platform::fake::FakeGlobalShortcuts shortcuts_;
  std::vector<std::string> pressed_;
};

TEST_F(Hotkeys, RegisteringTheSamePairTwiceGrabsOnce) {
  ASSERT_TRUE(bind("mic", "Ctrl+Shift+M").has_value());
  ASSERT_TRUE(bind("mic", "Ctrl+Shift+M").has_value());
  EXPECT_EQ(shortcuts_.log(), (std::vector<std::string>{"grab Ctrl+Shift+M"}));
  // Pressed in lower case though bound as Ctrl+Shift+M. One entry in the list shows that the
  // repeated registration did not add a second callback.
  shortcuts_.press_accelerator("ctrl+shift+m");
  EXPECT_EQ(pressed_, (std::vector<std::string>{"mic"}));
}

TEST_F(Hotkeys, AnotherAcceleratorReplacesTheOldOne) {
  ASSERT_TRUE(bind("a", "Ctrl+A").has_value());
  ASSERT_TRUE(bind("a", "Ctrl+B").has_value());
  // The new keys are grabbed before the old ones are released, so a refused grab can leave the
  // earlier binding untouched.
  EXPECT_EQ(shortcuts_.log(), (std::vector<std::string>{"grab Ctrl+A", "grab Ctrl+B", "release Ctrl+A"}));
  EXPECT_EQ(map(), (std::unordered_map<std::string, std::string>{{"a", "Ctrl+B"}}));
  shortcuts_.press_accelerator("Ctrl+A");
  shortcuts_.press_accelerator("Ctrl+B");
  EXPECT_EQ(pressed_, (std::vector<std::string>{"a"}));
}

TEST_F(Hotkeys, TextsThatDifferInCaseAreAnotherBindingOfTheSameKeys) {
  ASSERT_TRUE(bind("a", "ctrl+a").has_value());
  ASSERT_TRUE(bind("a", "Ctrl+A").has_value());
  // The map keeps the text as last given, while the grab is keyed by the key combination itself.
  EXPECT_EQ(map().at("a"), "Ctrl+A");
  // Same keys: never released in between, still grabbed after.
  EXPECT_EQ(shortcuts_.log(), (std::vector<std::string>{"grab Ctrl+A"}));
  EXPECT_TRUE(shortcuts_.grabbed("Ctrl+A"));
  shortcuts_.press_accelerator("Ctrl+A");
  EXPECT_EQ(pressed_.size(), 1u);
}

TEST_F(Hotkeys, ARefusedGrabStoresNothingAndAStoredBindingIsAlwaysLive) {
  shortcuts_.refuse("Ctrl+K", "the shortcut Ctrl+K is taken by another program");
  EXPECT_EQ(bind("k", "Ctrl+K").error(), "the shortcut Ctrl+K is taken by another program");
  EXPECT_TRUE(map().empty());
  // Asking again tries again (and fails again) instead of answering success.
  EXPECT_FALSE(bind("k", "Ctrl+K").has_value());
  // A failed change keeps the binding that worked.
  ASSERT_TRUE(bind("k", "Ctrl+J").has_value());
  // Ctrl+J must survive this refusal in both places: in the map and as a live grab that still
  // fires.
  EXPECT_FALSE(bind("k", "Ctrl+K").has_value());
  EXPECT_EQ(map().at("k"), "Ctrl+J");
  shortcuts_.press_accelerator("Ctrl+J");
  EXPECT_EQ(pressed_, (std::vector<std::string>{"k"}));
  EXPECT_EQ(bind("bad", "Ctrl+Nope").error(), "unknown key \"Nope\" in accelerator \"Ctrl+Nope\"");
}

TEST_F(Hotkeys, ASharedAcceleratorStaysGrabbedUntilBothAreGone) {
  ASSERT_TRUE(bind("one", "Alt+F9").has_value());
  ASSERT_TRUE(bind("two", "Alt+F9").has_value());
  shortcuts_.press_accelerator("Alt+F9");
  // Callbacks sharing one accelerator run in the order they were registered.
  EXPECT_EQ(pressed_, (std::vector<std::string>{"one", "two"}));
  ASSERT_TRUE(unregister_hotkey(state_, shortcuts_, "two").has_value());
  EXPECT_TRUE(shortcuts_.grabbed("Alt+F9"));
  shortcuts_.press_accelerator("Alt+F9");
  EXPECT_EQ(pressed_.back(), "one");
  // Two entries from the first press plus one from the second, after "two" was removed.
  EXPECT_EQ(pressed_.size(), 3u);
  ASSERT_TRUE(unregister_hotkey(state_, shortcuts_, "one").has_value());
  EXPECT_FALSE(shortcuts_.grabbed("Alt+F9"));
  EXPECT_EQ(shortcuts_.log(), (std::vector<std::string>{"grab Alt+F9", "release Alt+F9"}));
}

TEST_F(Hotkeys, UnregisteringAnUnknownIdChangesNothing) {
  ASSERT_TRUE(bind("a", "Ctrl+A").has_value());
  // Removing an id that was not registered counts as success and releases nothing.
  ASSERT_TRUE(unregister_hotkey(state_, shortcuts_, "nope").has_value());
  EXPECT_EQ(shortcuts_.log(), (std::vector<std::string>{"grab Ctrl+A"}));
  EXPECT_EQ(map().size(), 1u);
}

TEST_F(Hotkeys, APoisonedMapRefusesBothCommands) {
  ASSERT_TRUE(bind("a", "Ctrl+A").has_value());
  testing::poison(state_.hotkeys);
  EXPECT_EQ(bind("b", "Ctrl+B").error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(unregister_hotkey(state_, shortcuts_, "a").error(), "poisoned lock: another task failed inside");
  // Both commands fail before touching the backend: the existing grab stays and no new one is
  // made.
  EXPECT_TRUE(shortcuts_.grabbed("Ctrl+A"));
  EXPECT_FALSE(shortcuts_.grabbed("Ctrl+B"));
}

TEST(HotkeyBinding, ReadsAsARecord) {
  EXPECT_EQ(wire::read_text<HotkeyBinding>(R"({"accelerator":"Ctrl+A","id":"x"})").value(),
            (HotkeyBinding{"x", "Ctrl+A"}));
  // The column is where the object closes: {"id":"x"} is ten characters long.
  EXPECT_EQ(wire::read_text<HotkeyBinding>(R"({"id":"x"})").error(),
            "missing field `accelerator` at line 1 column 10");
  EXPECT_EQ(hotkey_event_name("toggle-mic"), "hotkey://toggle-mic");
}

}  // namespace
}  // namespace quorlane::desktop
