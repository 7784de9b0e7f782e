/*
 * Answers window queries from the public map that the test fills. An unknown window and a known
 * one without the figure asked for both give none, so callers cannot tell them apart. Only
 * set_attention() changes anything here, and it reports an unknown window as an error.
 */
#include "platform/fake/fake_window_queries.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::fake {

std::optional<WindowRect> FakeWindowQueries::window_rect(WindowId window) {
  const auto found = windows.find(window);
  return found == windows.end() ? std::nullopt : found->second.rect;
}

std::optional<std::uint32_t> FakeWindowQueries::window_pid(WindowId window) {
  const auto found = windows.find(window);
  return found == windows.end() ? std::nullopt : found->second.pid;
}

std::optional<std::string> FakeWindowQueries::window_title(WindowId window) {
  const auto found = windows.find(window);
  if (found == windows.end() || !found->second.title || found->second.title->empty()) return std::nullopt;
  return found->second.title;
}

Status FakeWindowQueries::set_attention(WindowId window, bool demands) {
  // Recorded before the lookup, so requests for unknown windows are kept too.
  attention_requests.emplace_back(window, demands);
  const auto found = windows.find(window);
  if (found == windows.end()) return std::unexpected(std::string("no such window"));
  found->second.demands_attention = demands;
  return {};
}

}  // namespace quorlane::platform::fake
