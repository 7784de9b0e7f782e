#pragma once
// Machine figures as a test sets them.

#include <functional>
#include <mutex>

#include "platform/result.hpp"
#include "platform/system.hpp"

namespace quorlane::platform::fake {

// The figures are what the test set when the last refresh ran, like a
// real service that only learns new values on refresh.
class FakeSystemStats final : public SystemStats {
 public:
  void set_cpu_percent(float percent);
  void set_memory(std::uint64_t total, std::uint64_t available);

  void refresh_cpu() override;
  void refresh_memory() override;
  [[nodiscard]] float cpu_usage_percent() const override;
  [[nodiscard]] std::uint64_t total_memory_bytes() const override;
  [[nodiscard]] std::uint64_t available_memory_bytes() const override;

  [[nodiscard]] int cpu_refreshes() const;
  [[nodiscard]] int memory_refreshes() const;

 private:
  mutable std::mutex mutex_;
  float next_cpu_ = 0.0F;
  std::uint64_t next_total_ = 0;
  std::uint64_t next_available_ = 0;
  float cpu_ = 0.0F;
  std::uint64_t total_ = 0;
  std::uint64_t available_ = 0;
  int cpu_refreshes_ = 0;
  int memory_refreshes_ = 0;
};

class FakeDiskSpace final : public DiskSpace {
 public:
  using Answer = std::function<Result<std::uint64_t>(const std::filesystem::path&)>;

  // The same figure for every path.
  explicit FakeDiskSpace(std::uint64_t free_bytes = 0);
  void set_free_bytes(std::uint64_t free_bytes);
  // An answer per path.
  void set_answer(Answer answer);

  Result<std::uint64_t> free_bytes(const std::filesystem::path& path) override;

 private:
  std::mutex mutex_;
  Answer answer_;
};

}  // namespace quorlane::platform::fake
