/*
 * Wraps an XCB connection with a chosen screen, an atom cache and property reads, and hands it out
 * as a shared session. The connector keeps one session and replaces it when its connection has
 * broken, while callers that still hold the old one keep it alive until they let go. Separate
 * mutexes guard the connector's session pointer and each session's atom cache.
 */
#include "platform/linux/xcb_session.hpp"

#include <cstdlib>
#include <cstring>

namespace quorlane::platform::linux_backend {

std::vector<std::uint32_t> XcbProperty::words() const {
  std::vector<std::uint32_t> out;
  // Other formats give an empty list, so callers can test for emptiness instead of checking the
  // format.
  if (format != 32) return out;
  // Whole items only: ten bytes give two words and the last two bytes are dropped.
  out.resize(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// screen_ points into the setup data that belongs to the connection, so it is valid only while the
// connection is open.
XcbSession::XcbSession(xcb_connection_t* connection, int screen_number, bool owned)
    : connection_(connection), screen_(nullptr), owned_(owned) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  screen_ = it.data;  // the first screen when the number is out of range
  for (int i = 0; it.rem > 1 && i < screen_number; ++i) {
    xcb_screen_next(&it);
    screen_ = it.data;
    // Records the screen really reached: number 5 on a display with two screens ends at 1.
    screen_number_ = i + 1;
  }
}

XcbSession::~XcbSession() {
  if (owned_) xcb_disconnect(connection_);
}

// The lock is not held while waiting for the server. Two threads may ask for the same name at
// once, but both get the same atom, so the second store changes nothing. A failed request is not
// cached.
xcb_atom_t XcbSession::atom(std::string_view name) {
  const std::string key(name);
  {
    std::lock_guard hold(atoms_mutex_);
    if (const auto found = atoms_.find(key); found != atoms_.end()) return found->second;
  }
  // The 0 lets the server create an atom that does not exist yet.
  const auto cookie = xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(key.size()), key.data());
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection_, cookie, nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t value = reply->atom;
  std::free(reply);
  std::lock_guard hold(atoms_mutex_);
  atoms_[key] = value;
  return value;
}

std::optional<XcbProperty> XcbSession::property(xcb_window_t window, std::string_view name, xcb_atom_t type) {
  const xcb_atom_t property_atom = atom(name);
  if (property_atom == XCB_ATOM_NONE) return std::nullopt;
  // Up to 4 MiB: more than any title or state list.
  const auto cookie = xcb_get_property(connection_, 0, window, property_atom, type, 0, 1U << 20);
  xcb_get_property_reply_t* reply = xcb_get_property_reply(connection_, cookie, nullptr);
  if (reply == nullptr) return std::nullopt;
  std::optional<XcbProperty> result;
  // Type None means the property is unset. One stored under another type than requested comes back
  // with its real type and no data, so a result may have empty bytes.
  if (reply->type != XCB_ATOM_NONE) {
    const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply));
    const int length = xcb_get_property_value_length(reply);
    result =
        XcbProperty{reply->type, reply->format, std::vector<std::uint8_t>(data, data + std::max(length, 0))};
  }
  std::free(reply);
  return result;
}

XcbConnector::XcbConnector(std::string display) : display_(std::move(display)) {}

std::shared_ptr<XcbSession> XcbConnector::session() {
  std::lock_guard hold(mutex_);
  if (session_ && !session_->broken()) {
    // Errors of requests whose replies were not checked land in the event
    // queue; nothing else is selected. Drop them so they cannot pile up.
    while (xcb_generic_event_t* event = xcb_poll_for_event(session_->connection())) std::free(event);
    return session_;
  }
  // Drops only the connector's share; the broken connection is closed once its last user is done.
  session_.reset();
  const char* name = display_.empty() ? nullptr : display_.c_str();
  if (name == nullptr && std::getenv("DISPLAY") == nullptr) return nullptr;
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(name, &screen);
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return nullptr;
  }
  session_ = std::make_shared<XcbSession>(connection, screen);
  return session_;
}

}  // namespace quorlane::platform::linux_backend
