#pragma once
// Recording fakes of the opener and the notifier.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/notifications.hpp"
#include "platform/opener.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::fake {

class FakeOpener final : public Opener {
 public:
  // Every open_url() / open_path() call fails with this text while it is set.
  void fail_with(std::optional<std::string> error);

  Status open_url(std::string_view url) override;
  Status open_path(const std::filesystem::path& path) override;

  [[nodiscard]] std::vector<std::string> opened_urls() const;
  [[nodiscard]] std::vector<std::filesystem::path> opened_paths() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
  std::vector<std::string> urls_;
  std::vector<std::filesystem::path> paths_;
};

struct ShownNotification {
  std::string title;
  std::string body;
  friend bool operator==(const ShownNotification&, const ShownNotification&) = default;
};

class FakeNotifier final : public Notifier {
 public:
  void fail_with(std::optional<std::string> error);

  Status notify(std::string_view title, std::string_view body) override;

  // The notifications shown (failed ones are not).
  [[nodiscard]] std::vector<ShownNotification> shown() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
  std::vector<ShownNotification> shown_;
};

}  // namespace quorlane::platform::fake
