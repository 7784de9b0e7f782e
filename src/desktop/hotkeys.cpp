#include "desktop/hotkeys.hpp"
#include "platform/result.hpp"

namespace quorlane::desktop {

Status register_hotkey(state::AppState& state, platform::GlobalShortcuts& shortcuts,
                       const HotkeyBinding& binding, platform::ShortcutHandler handler) {
  auto hotkeys = state.hotkeys.lock();
  if (hotkeys.poisoned()) return std::unexpected(std::string(state::kPoisonedLockText));
  const auto old = hotkeys->find(binding.id);
  if (old != hotkeys->end() && old->second == binding.accelerator) return {};
  // The new grab first: when it fails, the binding keeps working as it was.
  if (auto registered = shortcuts.register_shortcut(binding.accelerator, binding.id, std::move(handler));
      !registered) {
    return registered;
  }
  if (old != hotkeys->end()) {
    (void)shortcuts.unregister_shortcut(old->second, binding.id);
    old->second = binding.accelerator;
  } else {
    hotkeys->emplace(binding.id, binding.accelerator);
  }
  return {};
}

Status unregister_hotkey(state::AppState& state, platform::GlobalShortcuts& shortcuts,
                         const std::string& id) {
  std::string accelerator;
  {
    auto hotkeys = state.hotkeys.lock();
    if (hotkeys.poisoned()) return std::unexpected(std::string(state::kPoisonedLockText));
    const auto it = hotkeys->find(id);
    if (it == hotkeys->end()) return {};
    accelerator = std::move(it->second);
    hotkeys->erase(it);
  }
  return shortcuts.unregister_shortcut(accelerator, id);
}

std::string hotkey_event_name(std::string_view id) { return "hotkey://" + std::string(id); }

}  // namespace quorlane::desktop
