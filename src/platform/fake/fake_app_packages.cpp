/*
 * Keeps one prepared answer under a mutex and hands a copy of it to each query, so the latest
 * answer() or fail() call decides what list_packages() returns.
 */
#include "platform/fake/fake_app_packages.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::winside {

void FakeAppPackages::answer(std::string output, std::uint32_t exit_code) {
  const std::lock_guard<std::mutex> hold(lock_);
  answer_ = AppPackageListing{exit_code, std::move(output)};
}

void FakeAppPackages::fail(std::string error) {
  const std::lock_guard<std::mutex> hold(lock_);
  answer_ = std::unexpected(std::move(error));
}

Result<AppPackageListing> FakeAppPackages::list_packages() const {
  ++queries_;
  const std::lock_guard<std::mutex> hold(lock_);
  return answer_;
}

}  // namespace quorlane::platform::winside
