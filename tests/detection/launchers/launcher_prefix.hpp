#pragma once
// A Wine prefix for the launcher scanners' tests: the layout of TestPrefix,
// the hives that real Wine wrote for these tests
// (tests/fixtures/launchers/prefix, see make_fixtures.sh there), and a
// second drive D: mapped in dosdevices/ to a folder of its own. Files are
// written by their Windows path ("C:\Games\Racer\Racer.exe"); executables
// are the fixture PE images built with mingw.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "detection/providers/scan_fixture.hpp"
#include "detection/scan/known_game.hpp"
#include "platform/winside/test_prefix.hpp"
#include "platform/winside/windows_side.hpp"

namespace quorlane::testing {

class LauncherPrefix {
 public:
  explicit LauncherPrefix(bool with_hives = true) : prefix_(false) {
    namespace fs = std::filesystem;
    if (with_hives) {
      const fs::path hives = fs::path(QUORLANE_SOURCE_DIR) / "tests" / "fixtures" / "launchers" / "prefix";
      fs::copy_file(hives / "system.reg", prefix_.root() / "system.reg");
      fs::copy_file(hives / "user.reg", prefix_.root() / "user.reg");
    }
    add_drive(prefix_, 'D', prefix_.root() / "drive_d");
  }

  [[nodiscard]] const TestPrefix& prefix() const { return prefix_; }
  [[nodiscard]] const std::filesystem::path& root() const { return prefix_.root(); }

  // The Windows side of the prefix as it is now, through the real Wine
  // backends.
  [[nodiscard]] platform::winside::WindowsSide side() const {
    return platform::winside::WindowsSide::from_prefix(prefix_.root());
  }
  // The same for a Linux user whose home is linux_home() (configuration
  // home: its ".config").
  [[nodiscard]] platform::winside::WindowsSide side_with_linux_user() const {
    return platform::winside::WindowsSide::from_prefix(prefix_.root(),
                                                       {linux_home(), linux_home() / ".config"});
  }

  // The Linux user's home of side_with_linux_user(), outside the drives C:
  // and D: (so that the side names it through Z:), and its Windows path.
  [[nodiscard]] std::filesystem::path linux_home() const { return prefix_.root() / "home" / "player"; }
  [[nodiscard]] std::string linux_home_windows() const {
    std::string text = "Z:";
    for (const char c : linux_home().string()) text.push_back(c == '/' ? '\\' : c);
    return text;
  }
  // Writes a file below linux_home() ("relative" with '/').
  void linux_write(std::string_view relative, std::string_view content) const {
    const auto path = linux_home() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  // The Battle.net product database of tests/fixtures/launchers/battlenet
  // (make_fixtures.sh), where the Agent keeps it.
  void battlenet_database() const {
    const auto path = host(R"(C:\ProgramData\Battle.net\Agent\product.db)");
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::copy_file(std::filesystem::path(QUORLANE_SOURCE_DIR) / "tests" / "fixtures" /
                                   "launchers" / "battlenet" / "product.db",
                               path, std::filesystem::copy_options::overwrite_existing);
  }

  // The host path of a Windows path on C: or D: ("C:\Games" or "C:/Games").
  [[nodiscard]] std::filesystem::path host(std::string_view windows_path) const {
    std::string rest(windows_path.substr(3));
    for (char& c : rest) {
      if (c == '\\') c = '/';
    }
    const char drive = static_cast<char>(windows_path[0] | 0x20);
    return prefix_.root() / (drive == 'c' ? "drive_c" : "drive_d") / rest;
  }

  void write(std::string_view windows_path, std::string_view content) const {
    const auto path = host(windows_path);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  void folder(std::string_view windows_path) const {
    std::filesystem::create_directories(host(windows_path));
  }
  // A real PE image (tests/fixtures/winside/pe/racer64.exe) at the path.
  void exe(std::string_view windows_path) const { write(windows_path, winside_fixture("pe/racer64.exe")); }

 private:
  TestPrefix prefix_;
};

// The ids of the records, in order.
inline std::vector<std::string> ids_of(const std::vector<detection::providers::KnownGame>& games) {
  std::vector<std::string> ids;
  for (const auto& game : games) ids.push_back(game.id);
  return ids;
}

}  // namespace quorlane::testing
