/*
 * Bundles a fake registry, file system and environment, keeping each reachable by its own type
 * while side() presents them together as one WindowsSide.
 */
#pragma once
// A Windows side made of the three fakes, for tests.

#include <memory>

#include "platform/winside/fake_environment.hpp"
#include "platform/winside/fake_files.hpp"
#include "platform/winside/fake_registry.hpp"
#include "platform/winside/windows_side.hpp"

namespace quorlane::platform::winside {

struct FakeWindowsSide {
  std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
  std::shared_ptr<FakeFileSystem> files = std::make_shared<FakeFileSystem>();
  std::shared_ptr<FakeEnvironment> environment = std::make_shared<FakeEnvironment>();

  // Passes the shared pointers on, not new fakes, so repeated calls hand over the same objects.
  [[nodiscard]] WindowsSide side() const { return WindowsSide(registry, files, environment); }
};

}  // namespace quorlane::platform::winside
