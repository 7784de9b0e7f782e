#pragma once
// System-wide keyboard shortcuts. A registration is an accelerator text
// (platform/accelerator.hpp) held by an owner (an id of the caller's); the
// key combination it names stays grabbed while at least one registration
// names it, so two owners may share one combination and each gets its own
// call per press. Handlers run on the backend's own thread, once per key
// press (releases are not reported).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/accelerator.hpp"
#include "platform/result.hpp"

namespace quorlane::platform {

using ShortcutHandler = std::function<void()>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;

  // Registers (`accelerator`, `owner`). Registering the same pair again
  // replaces its handler. Fails with the parser's text for an accelerator
  // that does not parse, or with the system's refusal of the grab; nothing
  // is registered then.
  virtual Status register_shortcut(std::string_view accelerator, std::string_view owner,
                                   ShortcutHandler handler) = 0;
  // Removes (`accelerator`, `owner`); the combination is released when no
  // registration names it any more. Fails for a pair that is not registered.
  virtual Status unregister_shortcut(std::string_view accelerator, std::string_view owner) = 0;
};

// The bookkeeping every backend shares: registrations by (text, owner),
// grabs counted by combination. A backend supplies the grab, the release
// and calls press() when the system reports a combination.
class ShortcutRegistry : public GlobalShortcuts {
 public:
  Status register_shortcut(std::string_view accelerator, std::string_view owner,
                           ShortcutHandler handler) override;
  Status unregister_shortcut(std::string_view accelerator, std::string_view owner) override;

  // Calls the handler of every registration of `combo` (on the caller's thread).
  void press(const KeyCombo& combo);
  // How many registrations name `combo` (0: not grabbed).
  [[nodiscard]] std::size_t holders(const KeyCombo& combo) const;

 protected:
  // Called with the registry's lock held; must not call back into it.
  virtual Status grab(const KeyCombo& combo) = 0;
  virtual void release(const KeyCombo& combo) = 0;

 private:
  struct Registration {
    KeyCombo combo;
    std::shared_ptr<ShortcutHandler> handler;
  };
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Registration, std::less<>> registrations_;
  std::map<KeyCombo, std::size_t> grabs_;
};

}  // namespace quorlane::platform
