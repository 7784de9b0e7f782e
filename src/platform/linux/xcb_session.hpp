#pragma once
// One X connection shared by the X11 backends, re-opened when it breaks.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorlane::platform::linux_backend {

// An XCB reply (or error), freed when it goes.
template <class T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
XcbReply<T> take_reply(T* reply) {
  return XcbReply<T>(reply, &std::free);
}

struct XcbProperty {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint8_t format = 0;  // 8, 16 or 32
  std::vector<std::uint8_t> bytes;

  // The items of a format-32 property.
  [[nodiscard]] std::vector<std::uint32_t> words() const;
};

// A live connection with the first screen's root; held for one query.
// A session over a connection that someone else owns (the GUI toolkit's)
// leaves it open when it goes.
class XcbSession {
 public:
  XcbSession(xcb_connection_t* connection, int screen_number, bool owned = true);
  XcbSession(const XcbSession&) = delete;
  XcbSession& operator=(const XcbSession&) = delete;
  ~XcbSession();

  [[nodiscard]] xcb_connection_t* connection() const { return connection_; }
  [[nodiscard]] const xcb_screen_t& screen() const { return *screen_; }
  [[nodiscard]] xcb_window_t root() const { return screen_->root; }
  [[nodiscard]] int screen_number() const { return screen_number_; }
  [[nodiscard]] bool broken() const { return xcb_connection_has_error(connection_) != 0; }

  // Interned atoms, cached for the connection's life.
  xcb_atom_t atom(std::string_view name);

  // A property of a window, or none when it is unset or the window is gone.
  std::optional<XcbProperty> property(xcb_window_t window, std::string_view name,
                                      xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY);

 private:
  xcb_connection_t* connection_;
  const xcb_screen_t* screen_;
  int screen_number_ = 0;
  bool owned_;
  std::mutex atoms_mutex_;
  std::unordered_map<std::string, xcb_atom_t> atoms_;
};

// Opens the connection on first use and again after it broke; without a
// display every session() is empty.
class XcbConnector {
 public:
  // `display` as in DISPLAY; empty takes the DISPLAY variable.
  explicit XcbConnector(std::string display = {});

  [[nodiscard]] std::shared_ptr<XcbSession> session();

 private:
  std::string display_;
  std::mutex mutex_;
  std::shared_ptr<XcbSession> session_;
};

}  // namespace quorlane::platform::linux_backend
