/*
 * Bundles a fake registry, file system, environment and package list, and builds a Windows side
 * from them. The test keeps its own pointers to change the fakes through; repeated side() calls
 * pass the same four, and copies of the struct share them.
 */
#pragma once
// A Windows side made of the fakes, for tests.

#include <memory>

#include "platform/fake/fake_app_packages.hpp"
#include "platform/fake/fake_environment.hpp"
#include "platform/fake/fake_files.hpp"
#include "platform/fake/fake_registry.hpp"
#include "platform/winside/windows_side.hpp"

namespace quorlane::platform::winside {

struct FakeWindowsSide {
  std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
  std::shared_ptr<FakeFileSystem> files = std::make_shared<FakeFileSystem>();
  std::shared_ptr<FakeEnvironment> environment = std::make_shared<FakeEnvironment>();
  std::shared_ptr<FakeAppPackages> packages = std::make_shared<FakeAppPackages>();

  [[nodiscard]] WindowsSide side() const { return WindowsSide(registry, files, environment, packages); }
};

}  // namespace quorlane::platform::winside
