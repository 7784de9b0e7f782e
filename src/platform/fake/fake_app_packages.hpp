#pragma once
// App packages for tests: answers what the test set (by default what an
// empty query prints) and counts the queries.

#include <atomic>
#include <mutex>

#include "platform/result.hpp"
#include "platform/winside/app_packages.hpp"

namespace quorlane::platform::winside {

class FakeAppPackages final : public AppPackages {
 public:
  // The query prints `output` and ends with `exit_code`.
  void answer(std::string output, std::uint32_t exit_code = 0);
  // The query cannot be started; `error` is the system's text.
  void fail(std::string error);

  [[nodiscard]] Result<AppPackageListing> list_packages() const override;
  [[nodiscard]] int queries() const { return queries_.load(); }

 private:
  mutable std::mutex lock_;
  Result<AppPackageListing> answer_ = AppPackageListing{0, "[]"};
  mutable std::atomic<int> queries_{0};
};

}  // namespace quorlane::platform::winside
