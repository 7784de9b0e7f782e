/*
 * Serves machine figures in two steps: the setters store the next values, and a refresh copies
 * them to where the getters read. After set_cpu_percent(40), cpu_usage_percent() still gives the
 * old figure until refresh_cpu() runs. Free disk space has no such step; a new answer counts from
 * the next call.
 */
#include "platform/fake/fake_system.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::fake {

void FakeSystemStats::set_cpu_percent(float percent) {
  std::lock_guard hold(mutex_);
  next_cpu_ = percent;
}

void FakeSystemStats::set_memory(std::uint64_t total, std::uint64_t available) {
  std::lock_guard hold(mutex_);
  next_total_ = total;
  next_available_ = available;
}

void FakeSystemStats::refresh_cpu() {
  std::lock_guard hold(mutex_);
  cpu_ = next_cpu_;
  ++cpu_refreshes_;
}

void FakeSystemStats::refresh_memory() {
  std::lock_guard hold(mutex_);
  // Both figures are copied under one lock, so they come from the same set_memory() call.
  total_ = next_total_;
  available_ = next_available_;
  ++memory_refreshes_;
}

float FakeSystemStats::cpu_usage_percent() const {
  std::lock_guard hold(mutex_);
  return cpu_;
}

std::uint64_t FakeSystemStats::total_memory_bytes() const {
  std::lock_guard hold(mutex_);
  return total_;
}

std::uint64_t FakeSystemStats::available_memory_bytes() const {
  std::lock_guard hold(mutex_);
  return available_;
}

int FakeSystemStats::cpu_refreshes() const {
  std::lock_guard hold(mutex_);
  return cpu_refreshes_;
}

int FakeSystemStats::memory_refreshes() const {
  std::lock_guard hold(mutex_);
  return memory_refreshes_;
}

FakeDiskSpace::FakeDiskSpace(std::uint64_t free_bytes) { set_free_bytes(free_bytes); }

void FakeDiskSpace::set_free_bytes(std::uint64_t free_bytes) {
  // A fixed figure is just an answer that ignores the path, so it replaces an answer set earlier.
  set_answer([free_bytes](const std::filesystem::path&) { return free_bytes; });
}

void FakeDiskSpace::set_answer(Answer answer) {
  std::lock_guard hold(mutex_);
  answer_ = std::move(answer);
}

Result<std::uint64_t> FakeDiskSpace::free_bytes(const std::filesystem::path& path) {
  // Calling a copy outside the lock lets the answer itself call set_answer() or set_free_bytes().
  Answer answer;
  {
    std::lock_guard hold(mutex_);
    answer = answer_;
  }
  return answer(path);
}

}  // namespace quorlane::platform::fake
