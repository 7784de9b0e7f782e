#include "main/system_services.hpp"

#include "platform/linux/posix_child_runner.hpp"
#include "platform/linux/xdg_opener.hpp"

namespace quorlane::main_app {

namespace {

struct SystemOpener {
  platform::linux_backend::PosixChildRunner runner;
  platform::linux_backend::XdgOpener opener{runner};
};

}  // namespace

const platform::winside::WindowsSide& windows_side() {
  static const platform::winside::WindowsSide side = platform::winside::WindowsSide::from_environment();
  return side;
}

platform::Opener& system_opener() {
  static SystemOpener system;
  return system.opener;
}

}  // namespace quorlane::main_app
