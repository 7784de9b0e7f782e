#pragma once
// Screen capture on X11: RandR monitors and GetImage of the root window.

#include <string>

#include "platform/capture.hpp"
#include "platform/linux/xcb_session.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::linux_backend {

// The displays are the RandR monitors in the order the server lists them
// (the whole screen as one display when the server has no monitors to
// tell). X11 has no per-monitor scale factor: every display reports 1.
class XcbScreenCapture final : public ScreenCapture {
 public:
  // `display` as in DISPLAY; empty takes the DISPLAY variable.
  explicit XcbScreenCapture(std::string display = {});

  Result<std::vector<DisplayInfo>> displays() override;
  Result<RgbaImage> capture_display(const DisplayInfo& display) override;

 private:
  XcbConnector connector_;
};

// The displays of the session's screen, as XcbScreenCapture::displays() lists them.
[[nodiscard]] std::vector<DisplayInfo> list_displays(XcbSession& session);

}  // namespace quorlane::platform::linux_backend
