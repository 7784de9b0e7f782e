#pragma once
// The desktop opener through xdg-open.

#include <chrono>

#include "platform/child.hpp"
#include "platform/opener.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::linux_backend {

// Runs xdg-open with the URL or path as its one argument. Outside a full
// desktop, xdg-open runs the chosen application itself and lasts as long
// as it does, so the opener waits only `settle` for it: a failure within
// that time is reported, one still running after it has opened what it was
// given and is left to run (and still reaped).
class XdgOpener final : public Opener {
 public:
  explicit XdgOpener(ChildRunner& runner, std::chrono::milliseconds settle = std::chrono::milliseconds(3000),
                     std::string program = "xdg-open");

  Status open_url(std::string_view url) override;
  Status open_path(const std::filesystem::path& path) override;

 private:
  Status open(const std::string& target);

  ChildRunner& runner_;
  std::chrono::milliseconds settle_;
  std::string program_;
};

}  // namespace quorlane::platform::linux_backend
