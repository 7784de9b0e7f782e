#pragma once
// A desktop of windows that a test lays out. Set it up before use; it is
// not synchronised.

#include <map>
#include <vector>

#include "platform/result.hpp"
#include "platform/window_queries.hpp"

namespace quorlane::platform::fake {

struct FakeWindow {
  std::optional<WindowRect> rect;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> title;  // an empty title is answered as none
  bool demands_attention = false;
};

class FakeWindowQueries final : public WindowQueries {
 public:
  std::optional<WindowId> foreground;
  std::map<WindowId, FakeWindow> windows;
  // Every set_attention() call, in order.
  std::vector<std::pair<WindowId, bool>> attention_requests;

  std::optional<WindowId> foreground_window() override { return foreground; }
  std::optional<WindowRect> window_rect(WindowId window) override;
  std::optional<std::uint32_t> window_pid(WindowId window) override;
  std::optional<std::string> window_title(WindowId window) override;
  Status set_attention(WindowId window, bool demands) override;
};

}  // namespace quorlane::platform::fake
