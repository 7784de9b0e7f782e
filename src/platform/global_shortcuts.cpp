/*
 * Keeps one system grab per key combination however many registrations name it, and passes each
 * press on to their handlers. Registrations are keyed by accelerator text and owner, while grabs_
 * counts them by parsed combination, so the first one calls grab() and the last one to go calls
 * release(). One mutex guards both maps, which must change together under it.
 */
#include "platform/global_shortcuts.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"

#include <fmt/format.h>

namespace quorlane::platform {

Status ShortcutRegistry::register_shortcut(std::string_view accelerator, std::string_view owner,
                                           ShortcutHandler handler) {
  QUORLANE_TRY(combo, parse_accelerator(accelerator));
  auto shared = std::make_shared<ShortcutHandler>(std::move(handler));
  std::lock_guard hold(mutex_);
  auto key = std::make_pair(std::string(accelerator), std::string(owner));
  // A known pair already has its share of the count, so a new handler leaves the count and the
  // grab alone.
  if (auto it = registrations_.find(key); it != registrations_.end()) {
    it->second.handler = std::move(shared);
    return {};
  }
  std::size_t& count = grabs_[*combo];
  if (count == 0) {
    if (auto grabbed = grab(*combo); !grabbed) {
      // The lookup above has just made a zero entry, which must not outlive a refused grab.
      grabs_.erase(*combo);
      return std::unexpected(std::move(grabbed.error()));
    }
  }
  ++count;
  registrations_.emplace(std::move(key), Registration{*combo, std::move(shared)});
  return {};
}

Status ShortcutRegistry::unregister_shortcut(std::string_view accelerator, std::string_view owner) {
  std::lock_guard hold(mutex_);
  const auto it = registrations_.find(std::make_pair(std::string(accelerator), std::string(owner)));
  if (it == registrations_.end()) {
    return std::unexpected(
        fmt::format("accelerator \"{}\" is not registered", echo_text(accelerator, EchoStyle::quoted)));
  }
  const KeyCombo combo = it->second.combo;
  registrations_.erase(it);
  const auto counted = grabs_.find(combo);
  if (counted != grabs_.end() && --counted->second == 0) {
    grabs_.erase(counted);
    release(combo);
  }
  return {};
}

void ShortcutRegistry::press(const KeyCombo& combo) {
  // Handlers are gathered under the lock but called after it, so one may register or unregister
  // without deadlock. One removed in between can still get this press.
  std::vector<std::shared_ptr<ShortcutHandler>> handlers;
  {
    std::lock_guard hold(mutex_);
    for (const auto& [key, registration] : registrations_) {
      if (registration.combo == combo) handlers.push_back(registration.handler);
    }
  }
  for (const auto& handler : handlers) {
    if (*handler) (*handler)();
  }
}

std::size_t ShortcutRegistry::holders(const KeyCombo& combo) const {
  std::lock_guard hold(mutex_);
  const auto it = grabs_.find(combo);
  return it == grabs_.end() ? 0 : it->second;
}

}  // namespace quorlane::platform
