#pragma once
// Launch at login kept in memory.

#include <mutex>
#include <optional>
#include <string>

#include "platform/autostart.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::fake {

class FakeAutostart final : public Autostart {
 public:
  // Every call fails with this text while it is set.
  void fail_with(std::optional<std::string> error);
  // What the user set outside the program.
  void set_enabled(bool enabled);

  Status enable() override;
  Status disable() override;
  Result<bool> is_enabled() override;

 private:
  std::mutex mutex_;
  std::optional<std::string> error_;
  bool enabled_ = false;
};

}  // namespace quorlane::platform::fake
