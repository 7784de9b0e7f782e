/*
 * Answers questions about other windows and changes window state through X properties, client
 * messages and the Shape extension. The class methods take a session from the connector and check
 * the window id, while the free functions work on a session and window given by the caller.
 * Queries return nothing when the display, window or property is missing; changes wait for the
 * server's answer and turn an X error into a failed status. Properties that hold lists are read,
 * edited and written back whole, so that unrelated entries survive.
 */
#include "platform/linux/xcb_window_queries.hpp"

#include <xcb/shape.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/result.hpp"
#include "platform/utf8.hpp"

namespace quorlane::platform::linux_backend {
namespace {

// X window ids have 32 bits and 0 means no window. Anything larger is refused, since cutting it
// down could name a different window.
std::optional<xcb_window_t> as_window(WindowId id) {
  if (id == 0 || id > UINT32_MAX) return std::nullopt;
  return static_cast<xcb_window_t>(id);
}

std::string latin1_to_utf8(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const std::uint8_t b : bytes) {
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      // Latin-1 codes equal the first 256 Unicode code points, so two bytes are enough: 0xE9
      // becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

std::string property_text(const XcbProperty& property) {
  // X defines the STRING type as Latin-1, so its bytes above 0x7F would not be valid UTF-8 as they
  // stand.
  if (property.type == XCB_ATOM_STRING) return latin1_to_utf8(property.bytes);
  // UTF8_STRING, and COMPOUND_TEXT, whose common ASCII part reads alike.
  return utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(property.bytes.data()), property.bytes.size()), true);
}

}  // namespace

XcbWindowQueries::XcbWindowQueries(std::string display) : connector_(std::move(display)) {}

// Relies on the window manager to keep _NET_ACTIVE_WINDOW on the root window; without that
// property there is no answer.
std::optional<WindowId> XcbWindowQueries::foreground_window() {
  const auto session = connector_.session();
  if (!session) return std::nullopt;
  const auto active = session->property(session->root(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
  if (!active) return std::nullopt;
  const auto words = active->words();
  if (words.empty() || words[0] == XCB_WINDOW_NONE) return std::nullopt;
  // A window manager may leave the last window there after it is gone.
  xcb_connection_t* c = session->connection();
  // The attributes themselves are not used: a missing reply shows that the window no longer
  // exists.
  if (!take_reply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, words[0]), nullptr))) {
    return std::nullopt;
  }
  return WindowId{words[0]};
}

// Gives the rectangle on the root window including border and frame. A client area at (105, 130)
// of 800 by 600 without border, with extents 5, 5, 30, 5, gives left 100, top 100, right 910 and
// bottom 735.
std::optional<WindowRect> outer_window_rect(XcbSession& session, xcb_window_t window) {
  xcb_connection_t* c = session.connection();
  // Both requests go out before either reply is read, which saves one round trip.
  const auto geometry_cookie = xcb_get_geometry(c, window);
  // The geometry's own position is relative to the parent, which may be a frame window, so the
  // position on the root is asked for separately.
  const auto origin_cookie = xcb_translate_coordinates(c, window, session.root(), 0, 0);
  const auto geometry = take_reply(xcb_get_geometry_reply(c, geometry_cookie, nullptr));
  const auto origin = take_reply(xcb_translate_coordinates_reply(c, origin_cookie, nullptr));
  if (!geometry || !origin) return std::nullopt;

  // left, right, top, bottom, as the window manager frames the window.
  std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
  if (const auto extents = session.property(window, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL)) {
    const auto words = extents->words();
    // Without a full set of four values the extents stay 0 and the result is the window with its
    // border.
    if (words.size() >= 4) {
      left = words[0];
      right = words[1];
      top = words[2];
      bottom = words[3];
    }
  }
  // The translated origin lies inside the border. One border width is taken off to reach the outer
  // corner, and two are added to the size for the opposite sides.
  const std::int64_t border = geometry->border_width;
  const std::int64_t x = origin->dst_x - border;
  const std::int64_t y = origin->dst_y - border;
  // The extents are unsigned 32-bit numbers from a property, so the sums are made in 64 bits and
  // limited to the range of the result.
  const auto clamp = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
  };
  return WindowRect{clamp(x - left), clamp(y - top), clamp(x + geometry->width + 2 * border + right),
                    clamp(y + geometry->height + 2 * border + bottom)};
}

std::optional<WindowRect> XcbWindowQueries::window_rect(WindowId id) {
  const auto session = connector_.session();
  const auto window = as_window(id);
  if (!session || !window) return std::nullopt;
  return outer_window_rect(*session, *window);
}

// The number is what the window's client wrote in _NET_WM_PID; X does not fill it in. A value of 0
// counts as unset.
std::optional<std::uint32_t> XcbWindowQueries::window_pid(WindowId id) {
  const auto session = connector_.session();
  const auto window = as_window(id);
  if (!session || !window) return std::nullopt;
  const auto pid = session->property(*window, "_NET_WM_PID", XCB_ATOM_CARDINAL);
  if (!pid) return std::nullopt;
  const auto words = pid->words();
  if (words.empty() || words[0] == 0) return std::nullopt;
  return words[0];
}

std::optional<std::string> XcbWindowQueries::window_title(WindowId id) {
  const auto session = connector_.session();
  const auto window = as_window(id);
  if (!session || !window) return std::nullopt;
  // The UTF-8 name comes first, and the older WM_NAME is used when that one is unset, empty or not
  // made of bytes.
  for (const char* name : {"_NET_WM_NAME", "WM_NAME"}) {
    if (const auto title = session->property(*window, name)) {
      if (title->format == 8 && !title->bytes.empty()) return property_text(*title);
    }
  }
  return std::nullopt;
}

// Takes one of two ways, depending on who may change _NET_WM_STATE: a message to the window
// manager for a window that is mapped under one, a direct write of the property otherwise.
Status XcbWindowQueries::set_attention(WindowId id, bool demands) {
  const auto session = connector_.session();
  if (!session) return std::unexpected(std::string("no X display"));
  const auto window = as_window(id);
  if (!window) return std::unexpected(std::string("no such window"));
  xcb_connection_t* c = session->connection();
  // One request serves two needs: it proves that the window exists and gives its map state.
  const auto attributes =
      take_reply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, *window), nullptr));
  if (!attributes) return std::unexpected(std::string("no such window"));

  const xcb_atom_t state = session->atom("_NET_WM_STATE");
  const xcb_atom_t attention = session->atom("_NET_WM_STATE_DEMANDS_ATTENTION");
  // Window managers that follow the EWMH conventions put this property on the root window, so its
  // presence stands for a running one.
  const bool managed = session->property(session->root(), "_NET_SUPPORTING_WM_CHECK").has_value();
  if (attributes->map_state != XCB_MAP_STATE_UNMAPPED && managed) {
    // A mapped window asks the window manager, which owns the property.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = *window;
    message.type = state;
    message.data.data32[0] = demands ? 1 : 0;  // _NET_WM_STATE_ADD / _REMOVE
    message.data.data32[1] = attention;
    message.data.data32[3] = 1;  // from a normal application
    // The two event masks deliver the message to the client that manages the root window's
    // children. Success means only that the server accepted the event, not that the window manager
    // acted on it.
    const auto cookie = xcb_send_event_checked(
        c, 0, session->root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
        reinterpret_cast<const char*>(&message));
    if (auto error = take_reply(xcb_request_check(c, cookie))) {
      return std::unexpected("X error " + std::to_string(error->error_code));
    }
    return {};
  }
  // An unmapped window (or no window manager): the client sets it itself.
  std::vector<std::uint32_t> atoms;
  // The current list is the starting point because the write below replaces the whole property;
  // other states, such as maximized, would otherwise be lost.
  if (const auto current = session->property(*window, "_NET_WM_STATE", XCB_ATOM_ATOM)) {
    atoms = current->words();
  }
  // Removing first serves both cases: clearing ends here, and setting cannot leave the atom in the
  // list twice.
  std::erase(atoms, attention);
  if (demands) atoms.push_back(attention);
  const auto cookie = xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, *window, state, XCB_ATOM_ATOM, 32,
                                                  static_cast<std::uint32_t>(atoms.size()), atoms.data());
  if (auto error = take_reply(xcb_request_check(c, cookie))) {
    return std::unexpected("X error " + std::to_string(error->error_code));
  }
  return {};
}

Status move_window(XcbSession& session, xcb_window_t window, std::int32_t x, std::int32_t y) {
  xcb_connection_t* c = session.connection();
  // With north-west gravity (a position given with the frame, as toolkits
  // set it) the window manager puts the frame's corner at (x, y).
  const std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
  const auto cookie =
      xcb_configure_window_checked(c, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
  if (auto error = take_reply(xcb_request_check(c, cookie))) {
    return std::unexpected("X error " + std::to_string(error->error_code));
  }
  return {};
}

// Writes the property directly, which suits a window that is not mapped yet: by convention the
// window manager reads the list when the window is mapped, and later changes are asked for by
// message.
Status set_skip_taskbar(XcbSession& session, xcb_window_t window) {
  xcb_connection_t* c = session.connection();
  std::vector<std::uint32_t> atoms;
  if (const auto current = session.property(window, "_NET_WM_STATE", XCB_ATOM_ATOM)) atoms = current->words();
  for (const char* name : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    const xcb_atom_t atom = session.atom(name);
    // States already present are not added again, so repeated calls leave the list as it is.
    if (std::find(atoms.begin(), atoms.end(), atom) == atoms.end()) atoms.push_back(atom);
  }
  const auto cookie =
      xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, window, session.atom("_NET_WM_STATE"),
                                  XCB_ATOM_ATOM, 32, static_cast<std::uint32_t>(atoms.size()), atoms.data());
  if (auto error = take_reply(xcb_request_check(c, cookie))) {
    return std::unexpected("X error " + std::to_string(error->error_code));
  }
  return {};
}

// Touches only a window that asks to start as an icon. Missing hints, hints without a state or
// another state count as success and nothing is written.
Status clear_iconic_initial_state(XcbSession& session, xcb_window_t window) {
  // WM_HINTS: flags, input, initial_state, ...; the state counts when the
  // flags carry StateHint (1 << 1). 1 is NormalState, 3 IconicState.
  constexpr std::uint32_t kStateHint = 1u << 1;
  constexpr std::uint32_t kNormalState = 1, kIconicState = 3;
  const auto current = session.property(window, "WM_HINTS", XCB_ATOM_WM_HINTS);
  if (!current) return {};
  std::vector<std::uint32_t> hints = current->words();
  // The length is tested first, since the tests after it read items 0 and 2.
  if (hints.size() < 3 || (hints[0] & kStateHint) == 0 || hints[2] != kIconicState) return {};
  hints[2] = kNormalState;
  xcb_connection_t* c = session.connection();
  const auto cookie =
      xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32,
                                  static_cast<std::uint32_t>(hints.size()), hints.data());
  if (auto error = take_reply(xcb_request_check(c, cookie))) {
    return std::unexpected("X error " + std::to_string(error->error_code));
  }
  return {};
}

// Asks through the WM_CHANGE_STATE message, the ICCCM way for a client to have its window
// minimized. The window manager does the work, so success means that the request was sent, not
// that the window is already an icon.
Status iconify_window(XcbSession& session, xcb_window_t window) {
  constexpr std::uint32_t kIconicState = 3;
  xcb_connection_t* c = session.connection();
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = session.atom("WM_CHANGE_STATE");
  message.data.data32[0] = kIconicState;
  const auto cookie = xcb_send_event_checked(
      c, 0, session.root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
      reinterpret_cast<const char*>(&message));
  if (auto error = take_reply(xcb_request_check(c, cookie))) {
    return std::unexpected("X error " + std::to_string(error->error_code));
  }
  return {};
}

// A compositing manager shows itself by owning a selection named after its screen, _NET_WM_CM_S0
// for screen 0. The answer holds for the moment of the call, as the owner can change at any time.
bool compositing_manager_running(XcbSession& session) {
  xcb_connection_t* c = session.connection();
  const xcb_atom_t selection = session.atom("_NET_WM_CM_S" + std::to_string(session.screen_number()));
  // None is what atom() gives on failure, and it is not a valid selection to ask about.
  if (selection == XCB_ATOM_NONE) return false;
  auto owner = take_reply(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
  return owner && owner->owner != XCB_WINDOW_NONE;
}

namespace {

// Has to come before any Shape request, because XCB shuts down the connection when a request is
// made for an extension the server lacks.
Status shape_present(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* shape = xcb_get_extension_data(c, &xcb_shape_id);
  if (shape == nullptr || shape->present == 0)
    return std::unexpected(std::string("the X server has no Shape extension"));
  return {};
}

// Waits until the server has handled the request. The cookie must come from a _checked call;
// errors of other requests go to the event queue instead.
Status checked(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  if (auto error = take_reply(xcb_request_check(c, cookie))) {
    return std::unexpected("X error " + std::to_string(error->error_code));
  }
  return {};
}

}  // namespace

namespace {

// The input shape decides where the window receives the pointer, the bounding shape which part of
// it exists on the screen.
xcb_shape_kind_t shape_kind(ShapeKind kind) {
  return kind == ShapeKind::input ? XCB_SHAPE_SK_INPUT : XCB_SHAPE_SK_BOUNDING;
}

}  // namespace

// Replaces the whole shape of the given kind with the union of the rectangles, in the window's own
// coordinates. An empty list gives an empty shape, not the default one: with the input kind,
// clicks then pass through everywhere. unshape_window() brings the default back.
Status shape_window(XcbSession& session, xcb_window_t window, ShapeKind kind,
                    std::span<const WindowRect> rectangles) {
  xcb_connection_t* c = session.connection();
  if (auto present = shape_present(c); !present) return present;
  std::vector<xcb_rectangle_t> boxes;
  boxes.reserve(rectangles.size());
  const auto clamp16 = [](std::int64_t v, std::int64_t lo, std::int64_t hi) {
    return std::clamp<std::int64_t>(v, lo, hi);
  };
  for (const WindowRect& r : rectangles) {
    // Empty and inverted rectangles are left out, so each width and height below is positive.
    if (r.right <= r.left || r.bottom <= r.top) continue;
    // X rectangles have 16-bit fields and a size in place of a far corner: left 10 and right 110
    // become x 10 and width 100. The difference is taken in 64 bits because it can exceed the
    // 32-bit range.
    boxes.push_back({static_cast<std::int16_t>(clamp16(r.left, INT16_MIN, INT16_MAX)),
                     static_cast<std::int16_t>(clamp16(r.top, INT16_MIN, INT16_MAX)),
                     static_cast<std::uint16_t>(clamp16(std::int64_t{r.right} - r.left, 0, UINT16_MAX)),
                     static_cast<std::uint16_t>(clamp16(std::int64_t{r.bottom} - r.top, 0, UINT16_MAX))});
  }
  // Unsorted tells the server to expect the rectangles in any order, so callers need not arrange
  // them.
  return checked(
      c, xcb_shape_rectangles_checked(c, XCB_SHAPE_SO_SET, shape_kind(kind), XCB_CLIP_ORDERING_UNSORTED,
                                      window, 0, 0, static_cast<std::uint32_t>(boxes.size()), boxes.data()));
}

// Setting no mask at all removes the shape, and the window gets its full rectangle back, also for
// later sizes.
Status unshape_window(XcbSession& session, xcb_window_t window, ShapeKind kind) {
  xcb_connection_t* c = session.connection();
  if (auto present = shape_present(c); !present) return present;
  return checked(
      c, xcb_shape_mask_checked(c, XCB_SHAPE_SO_SET, shape_kind(kind), window, 0, 0, XCB_PIXMAP_NONE));
}

// Marks the window as a notification and takes away both ways in which a window manager would give
// it the keyboard focus: the input hint and the WM_TAKE_FOCUS protocol.
Status mark_notification_window(XcbSession& session, xcb_window_t window) {
  xcb_connection_t* c = session.connection();
  const xcb_atom_t type = session.atom("_NET_WM_WINDOW_TYPE_NOTIFICATION");
  QUORLANE_CHECK(checked(
      c, xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, window, session.atom("_NET_WM_WINDOW_TYPE"),
                                     XCB_ATOM_ATOM, 32, 1, &type)));
  // WM_HINTS: flags, input, ...; the input field counts when the flags
  // carry InputHint (1 << 0).
  constexpr std::uint32_t kInputHint = 1u << 0;
  std::vector<std::uint32_t> hints;
  if (const auto current = session.property(window, "WM_HINTS", XCB_ATOM_WM_HINTS)) hints = current->words();
  // A complete WM_HINTS has nine fields. A short or missing one is filled up with zeros, whose
  // unset flags leave the added fields without effect.
  if (hints.size() < 9) hints.resize(9, 0);
  // Only the input flag is added; the other flags and their fields keep what the window had set.
  hints[0] |= kInputHint;
  hints[1] = 0;
  QUORLANE_CHECK(checked(
      c, xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS,
                                     32, static_cast<std::uint32_t>(hints.size()), hints.data())));
  const xcb_atom_t protocols = session.atom("WM_PROTOCOLS");
  const auto listed = session.property(window, "WM_PROTOCOLS", XCB_ATOM_ATOM);
  // Without a protocol list there is no WM_TAKE_FOCUS to remove, so the work is done.
  if (!listed) return {};
  std::vector<std::uint32_t> kept = listed->words();
  // The other protocols, such as WM_DELETE_WINDOW, stay in the list that is written back.
  std::erase(kept, session.atom("WM_TAKE_FOCUS"));
  return checked(c, xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, window, protocols, XCB_ATOM_ATOM,
                                                32, static_cast<std::uint32_t>(kept.size()), kept.data()));
}

}  // namespace quorlane::platform::linux_backend
