#pragma once
// Global hotkeys of the web application: bindings from an id to an
// accelerator text, kept in AppState for the life of the process, grabbed
// through the global-shortcut service. A press of a binding's shortcut
// calls the handler given at registration (the host broadcasts
// "hotkey://<id>" from it).
//
// A binding is stored only once its grab succeeded, so a binding in the
// map is always live; a failed change leaves the binding as it was. Two ids
// may share an accelerator: it stays grabbed until both are gone.

#include <string>

#include "platform/global_shortcuts.hpp"
#include "platform/result.hpp"
#include "state/app_state.hpp"
#include "wire/record.hpp"

namespace quorlane::desktop {

struct HotkeyBinding {
  std::string id;
  std::string accelerator;
  friend bool operator==(const HotkeyBinding&, const HotkeyBinding&) = default;
};

inline auto wire_record(wire::Tag<HotkeyBinding>) {
  return wire::record<HotkeyBinding>("HotkeyBinding", wire::required("id", &HotkeyBinding::id),
                                     wire::required("accelerator", &HotkeyBinding::accelerator));
}

// The binding's id gets the accelerator (unchanged when it already has
// exactly that text). Fails with the service's text; "poisoned lock: ..."
// when the bindings' lock was left poisoned.
Status register_hotkey(state::AppState& state, platform::GlobalShortcuts& shortcuts,
                       const HotkeyBinding& binding, platform::ShortcutHandler handler);

// Removes the id's binding; an id without one answers success.
Status unregister_hotkey(state::AppState& state, platform::GlobalShortcuts& shortcuts, const std::string& id);

// "hotkey://" + id.
[[nodiscard]] std::string hotkey_event_name(std::string_view id);

}  // namespace quorlane::desktop
