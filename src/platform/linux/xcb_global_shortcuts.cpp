/*
 * Turns key combinations into key grabs on the X root window and reports their presses from a
 * thread of its own. The first grab opens the connection, loads the keyboard tables, finds the
 * NumLock modifier and only then starts the reader thread. One mutex guards the grab table, which
 * grab and release change and the reader searches for each key press. The destructor ends the
 * reader through an eventfd before it closes the connection that the reader uses.
 */
#include "platform/linux/xcb_global_shortcuts.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cstdlib>

#include "platform/linux/xcb_session.hpp"
#include "platform/result.hpp"
#include "platform/thread_name.hpp"

namespace quorlane::platform::linux_backend {

namespace {

// The bits of an event's state that take part in matching. Lock bits are left out, so a press with
// CapsLock on still equals the modifiers stored for the combination.
constexpr std::uint16_t kRelevantModifiers = kModShift | kModControl | kModAlt | kModSuper;

}  // namespace

XcbGlobalShortcuts::XcbGlobalShortcuts(std::string display) : display_(std::move(display)) {}

// The order matters: wake the reader, wait for it to end, then close the connection, since the
// reader polls that connection until it returns.
XcbGlobalShortcuts::~XcbGlobalShortcuts() {
  if (wake_fd_.valid()) {
    // An eventfd takes writes of exactly eight bytes, hence the 64-bit integer. The reader sees
    // the descriptor as readable and leaves its loop.
    const std::uint64_t one = 1;
    (void)::write(wake_fd_.get(), &one, sizeof one);
  }
  if (reader_.joinable()) reader_.join();
  if (connection_ != nullptr) xcb_disconnect(connection_);
}

// Runs with mutex_ held by grab(). connection_ is set only near the end, so a failed attempt
// leaves it null and the next grab tries again. Once set, a broken connection gives an error and
// is not replaced.
Status XcbGlobalShortcuts::connect() {
  if (connection_ != nullptr) {
    if (xcb_connection_has_error(connection_) == 0) return {};
    return std::unexpected(std::string("the connection to the X display for global shortcuts broke"));
  }
  const char* name = display_.empty() ? nullptr : display_.c_str();
  if (name == nullptr && std::getenv("DISPLAY") == nullptr) {
    return std::unexpected(std::string("no X display for global shortcuts"));
  }
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(name, &screen_number);
  // xcb_connect reports failure through the connection's error state, not through a null pointer,
  // and the failed object still has to be given to xcb_disconnect.
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return std::unexpected(fmt::format("cannot connect to the X display {} for global shortcuts",
                                       name != nullptr ? name : std::getenv("DISPLAY")));
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  // Stopping while one screen remains keeps the iterator on a real screen, even when the number is
  // beyond the last one.
  for (int i = 0; it.rem > 1 && i < screen_number; ++i) xcb_screen_next(&it);
  root_ = it.data->root;

  // The keyboard mapping: keysyms per keycode.
  min_keycode_ = setup->min_keycode;
  // Both ends count: keycodes 8 to 255 make 248 entries.
  const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  if (auto mapping = take_reply(xcb_get_keyboard_mapping_reply(
          c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr))) {
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int per = mapping->keysyms_per_keycode;
    keysyms_.assign(count, {});
    // The reply is one flat array with a fixed number of symbols per keycode. With seven per
    // keycode, the entry at index 2 takes symbols 14 to 20.
    for (int k = 0; k < count; ++k) {
      for (int j = 0; j < per; ++j) keysyms_[k].push_back(syms[k * per + j]);
    }
  }
  // Which modifier NumLock is (usually Mod2).
  num_lock_ = 1u << 4;
  constexpr std::uint32_t kNumLockKeysym = 0xff7f;
  if (auto mods = take_reply(xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr))) {
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods.get());
    const int per = mods->keycodes_per_modifier;
    // Row m of the mapping belongs to mask bit m, so a NumLock key found in row 4 gives 1 << 4, or
    // 0x10.
    for (int m = 0; m < 8; ++m) {
      for (int j = 0; j < per; ++j) {
        const xcb_keycode_t code = codes[m * per + j];
        // Unused slots hold keycode 0, which lies below the smallest keycode. The check also keeps
        // the index inside keysyms_ when that table is empty.
        if (code < min_keycode_ || code - min_keycode_ >= static_cast<int>(keysyms_.size())) continue;
        for (std::uint32_t sym : keysyms_[code - min_keycode_]) {
          if (sym == kNumLockKeysym) num_lock_ = static_cast<std::uint16_t>(1u << m);
        }
      }
    }
  }
  // The reader starts last because it uses connection_ and wake_fd_ at once, without taking the
  // mutex for them.
  connection_ = c;
  wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  reader_ = std::thread([this] { read_events(); });
  return {};
}

// Expects letters as lower-case keysyms, since the table's upper-case ones are folded before
// comparing: 'A' (0x41) becomes 'a' (0x61). Several keys may carry the same symbol, and each is
// returned.
std::vector<std::uint8_t> XcbGlobalShortcuts::keycodes_for(std::uint32_t keysym) const {
  std::vector<std::uint8_t> out;
  for (std::size_t k = 0; k < keysyms_.size(); ++k) {
    // The first two columns: the key's plain and shifted symbols; letters
    // are listed in lower case in the first, upper case in the second.
    const auto& syms = keysyms_[k];
    for (std::size_t j = 0; j < syms.size() && j < 2; ++j) {
      std::uint32_t sym = syms[j];
      if (sym >= 'A' && sym <= 'Z') sym = sym - 'A' + 'a';
      if (sym == keysym) {
        out.push_back(static_cast<std::uint8_t>(k + min_keycode_));
        // Both columns of a letter key fold to the same symbol; stopping here lists its keycode
        // once.
        break;
      }
    }
  }
  return out;
}

// X matches a grab's modifiers exactly, so each lock state needs a grab of its own. Control (0x04)
// with NumLock on 0x10 gives 0x04, 0x06, 0x14 and 0x16.
std::vector<std::uint16_t> XcbGlobalShortcuts::lock_variants(std::uint16_t modifiers) const {
  constexpr std::uint16_t kCapsLock = XCB_MOD_MASK_LOCK;
  return {modifiers, static_cast<std::uint16_t>(modifiers | kCapsLock),
          static_cast<std::uint16_t>(modifiers | num_lock_),
          static_cast<std::uint16_t>(modifiers | kCapsLock | num_lock_)};
}

Status XcbGlobalShortcuts::grab(const KeyCombo& combo) {
  std::lock_guard hold(mutex_);
  if (auto connected = connect(); !connected) return connected;
  const auto codes = keycodes_for(combo.keysym);
  if (codes.empty()) {
    return std::unexpected(fmt::format("the key of {} is not on this keyboard", describe_combo(combo)));
  }
  std::vector<std::pair<std::uint8_t, std::uint16_t>> done;
  for (std::uint8_t code : codes) {
    for (std::uint16_t mods : lock_variants(combo.modifiers)) {
      // The checked request is waited for right away, so a refusal is known before the next key is
      // tried.
      const auto cookie =
          xcb_grab_key_checked(connection_, 1, root_, mods, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
      if (auto error = take_reply(xcb_request_check(connection_, cookie))) {
        // All or nothing: the grabs already made for this combination are undone, so a refused
        // shortcut does not stay half active.
        for (const auto& [c, m] : done) xcb_ungrab_key(connection_, c, root_, m);
        xcb_flush(connection_);
        if (error->error_code == XCB_ACCESS) {
          return std::unexpected(
              fmt::format("the shortcut {} is taken by another program", describe_combo(combo)));
        }
        return std::unexpected(fmt::format("the shortcut {} could not be grabbed (X error {})",
                                           describe_combo(combo), static_cast<int>(error->error_code)));
      }
      done.emplace_back(code, mods);
    }
  }
  auto& grabbed = grabs_[combo];
  // Only the plain modifiers are stored. The reader compares against them, and release() builds
  // the lock variants again from them.
  for (std::uint8_t code : codes) grabbed.push_back({code, combo.modifiers});
  return {};
}

void XcbGlobalShortcuts::release(const KeyCombo& combo) {
  std::lock_guard hold(mutex_);
  const auto it = grabs_.find(combo);
  if (it == grabs_.end() || connection_ == nullptr) return;
  for (const Grabbed& g : it->second) {
    for (std::uint16_t mods : lock_variants(g.modifiers)) xcb_ungrab_key(connection_, g.keycode, root_, mods);
  }
  // Ungrab requests have no reply to wait for, so without the flush they could stay in the output
  // buffer.
  xcb_flush(connection_);
  grabs_.erase(it);
}

void XcbGlobalShortcuts::read_events() {
  set_current_thread_name("quorlane-hotkeys");
  pollfd fds[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
  for (;;) {
    // poll() sees only the socket, while events may already wait in XCB's own queue, so that queue
    // is emptied before sleeping.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      // The top bit marks an event sent with SendEvent; the lower seven bits hold the type.
      if ((event->response_type & 0x7f) == XCB_KEY_PRESS) {
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
        const auto mods = static_cast<std::uint16_t>(key->state & kRelevantModifiers);
        std::optional<KeyCombo> found;
        {
          std::lock_guard hold(mutex_);
          for (const auto& [combo, grabbed] : grabs_) {
            for (const Grabbed& g : grabbed) {
              if (g.keycode == key->detail && g.modifiers == mods) found = combo;
            }
          }
        }
        // Called after the lock is gone, so the mutex is free for grab() and release() while the
        // press is handled.
        if (found) press(*found);
      }
      std::free(event);
    }
    // A null event means either an empty queue or a broken connection; this check tells them apart
    // and ends the thread in the second case.
    if (xcb_connection_has_error(connection_) != 0) return;
    // Cleared first, because an interrupted poll() goes on to the test of the wake descriptor
    // below and must not find an old value there.
    fds[0].revents = fds[1].revents = 0;
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
  }
}

}  // namespace quorlane::platform::linux_backend
