#pragma once
// Global shortcuts on X11: key grabs on the root window through a
// connection of their own, with a thread that reads the key presses.
//
// Each combination is grabbed for every keycode that carries its keysym
// and with the NumLock and CapsLock variants of its modifiers, so that the
// shortcut works whatever the state of those locks. A grab that another
// program holds is refused with a text naming the combination.

#include <sys/types.h>
#include <xcb/xcb.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::linux_backend {

class XcbGlobalShortcuts final : public ShortcutRegistry {
 public:
  // `display` as in DISPLAY; empty takes the DISPLAY variable. Connects on
  // the first grab.
  explicit XcbGlobalShortcuts(std::string display = {});
  ~XcbGlobalShortcuts() override;
  XcbGlobalShortcuts(const XcbGlobalShortcuts&) = delete;
  XcbGlobalShortcuts& operator=(const XcbGlobalShortcuts&) = delete;

 protected:
  Status grab(const KeyCombo& combo) override;
  void release(const KeyCombo& combo) override;

 private:
  struct Grabbed {
    std::uint8_t keycode;
    std::uint16_t modifiers;  // the combination's own, without lock variants
  };
  Status connect();
  [[nodiscard]] std::vector<std::uint8_t> keycodes_for(std::uint32_t keysym) const;
  [[nodiscard]] std::vector<std::uint16_t> lock_variants(std::uint16_t modifiers) const;
  void read_events();

  std::string display_;
  std::mutex mutex_;  // the connection and the grab table
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  std::uint16_t num_lock_ = 0;
  std::vector<std::vector<std::uint32_t>> keysyms_;  // per keycode from min_keycode
  std::uint8_t min_keycode_ = 0;
  std::map<KeyCombo, std::vector<Grabbed>> grabs_;
  Fd wake_fd_;
  std::thread reader_;
};

}  // namespace quorlane::platform::linux_backend
