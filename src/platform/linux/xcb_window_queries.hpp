#pragma once
// Window queries on X11 through the window manager's EWMH properties.

#include <span>
#include <string>

#include "platform/linux/xcb_session.hpp"
#include "platform/result.hpp"
#include "platform/window_queries.hpp"

namespace quorlane::platform::linux_backend {

// The foreground window is the root's _NET_ACTIVE_WINDOW; its rectangle
// adds the _NET_FRAME_EXTENTS that the window manager draws around it; its
// owner is _NET_WM_PID; its title _NET_WM_NAME, else WM_NAME. The
// attention request is _NET_WM_STATE_DEMANDS_ATTENTION.
class XcbWindowQueries final : public WindowQueries {
 public:
  // `display` as in DISPLAY; empty takes the DISPLAY variable.
  explicit XcbWindowQueries(std::string display = {});

  std::optional<WindowId> foreground_window() override;
  std::optional<WindowRect> window_rect(WindowId window) override;
  std::optional<std::uint32_t> window_pid(WindowId window) override;
  std::optional<std::string> window_title(WindowId window) override;
  Status set_attention(WindowId window, bool demands) override;

 private:
  XcbConnector connector_;
};

// The framed rectangle of `window` in root coordinates (none when it is gone).
[[nodiscard]] std::optional<WindowRect> outer_window_rect(XcbSession& session, xcb_window_t window);

// Moves the window so that its outer top-left corner lands at (x, y) of the
// root; the window manager, when there is one, carries the request out.
Status move_window(XcbSession& session, xcb_window_t window, std::int32_t x, std::int32_t y);

// Adds _NET_WM_STATE_SKIP_TASKBAR and _NET_WM_STATE_SKIP_PAGER to a window
// that is not mapped yet, so that the window manager keeps it out of the
// taskbar and the pager from the moment it maps it.
Status set_skip_taskbar(XcbSession& session, xcb_window_t window);

// Makes an unmapped window map as a normal window: an initial state
// "iconic" left in its WM_HINTS (by an earlier minimise that the window
// manager undid) becomes "normal". Other hints stay as they are.
Status clear_iconic_initial_state(XcbSession& session, xcb_window_t window);

// Asks the window manager to minimise a mapped window (WM_CHANGE_STATE to
// IconicState, as ICCCM has it). A window already minimised stays so.
Status iconify_window(XcbSession& session, xcb_window_t window);

// Whether a compositing manager runs on the session's screen: some client
// owns the selection _NET_WM_CM_S<screen number>.
[[nodiscard]] bool compositing_manager_running(XcbSession& session);

// The two regions of a window that the X Shape extension sets: what of it
// shows (bounding) and where it takes the pointer's input (input; clicks
// elsewhere go to what lies below). What takes input is always within what
// shows.
enum class ShapeKind { bounding, input };

// Sets the window's region of that kind to the rectangles, in pixels from
// its own top-left corner. No rectangle: nothing of the window shows, or
// nothing of it takes input.
Status shape_window(XcbSession& session, xcb_window_t window, ShapeKind kind,
                    std::span<const WindowRect> rectangles);
// The region of that kind is the window's whole rectangle again.
Status unshape_window(XcbSession& session, xcb_window_t window, ShapeKind kind);

// Makes a window that is not mapped yet a notification window that never
// takes the focus: _NET_WM_WINDOW_TYPE_NOTIFICATION, the input hint of
// WM_HINTS false and no WM_TAKE_FOCUS among its WM_PROTOCOLS, so that
// neither its map nor a click on it makes the window manager focus it.
Status mark_notification_window(XcbSession& session, xcb_window_t window);

}  // namespace quorlane::platform::linux_backend
