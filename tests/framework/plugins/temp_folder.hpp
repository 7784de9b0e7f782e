/*
 * Makes a uniquely named directory in the constructor and deletes its whole tree in the
 * destructor, ignoring deletion errors; copying is disabled because two objects with one path
 * would both remove it.
 */
#pragma once
// A temporary folder of its own for each test, removed with it.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quorlane::framework::plugins::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorlane-plugins-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's, so it needs a writable buffer, and path_
    // can only be set afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorlane::framework::plugins::testing
