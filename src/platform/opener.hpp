#pragma once
// Hands URLs, files and folders to the desktop's default applications.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quorlane::platform {

class Opener {
 public:
  virtual ~Opener() = default;

  // The browser (or the scheme's handler) opens the URL.
  virtual Status open_url(std::string_view url) = 0;

  // A file opens in the default application for its type; a folder is
  // shown in the file browser.
  virtual Status open_path(const std::filesystem::path& path) = 0;
};

}  // namespace quorlane::platform
