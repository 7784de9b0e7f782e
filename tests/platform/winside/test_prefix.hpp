#pragma once
// A Wine prefix in a temporary folder, laid out as wineboot leaves it
// (dosdevices/c: -> ../drive_c, dosdevices/z: -> /, the user's folders),
// with the hives that real Wine wrote for the tests (tests/fixtures/winside).

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace quorlane::testing {

inline std::filesystem::path winside_fixtures() {
  return std::filesystem::path(QUORLANE_SOURCE_DIR) / "tests" / "fixtures" / "winside";
}

// The bytes of a file below tests/fixtures/winside ("pe/racer64.exe").
inline std::string winside_fixture(const std::filesystem::path& relative) {
  std::ifstream in(winside_fixtures() / relative, std::ios::binary | std::ios::ate);
  std::string bytes(in ? static_cast<std::size_t>(in.tellg()) : 0, '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

class TestPrefix {
 public:
  explicit TestPrefix(bool with_hives = true) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "quorlane-prefix-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    fs::create_directories(root_ / "dosdevices");
    for (const char* folder : {"Program Files", "Program Files (x86)", "ProgramData", "users/Public",
                               "users/root/AppData/Roaming", "users/root/AppData/Local", "windows"}) {
      fs::create_directories(drive_c() / folder);
    }
    fs::create_directory_symlink("../drive_c", root_ / "dosdevices" / "c:");
    fs::create_directory_symlink("/", root_ / "dosdevices" / "z:");
    if (with_hives) {
      fs::copy_file(winside_fixtures() / "prefix" / "system.reg", root_ / "system.reg");
      fs::copy_file(winside_fixtures() / "prefix" / "user.reg", root_ / "user.reg");
    }
  }
  ~TestPrefix() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TestPrefix(const TestPrefix&) = delete;
  TestPrefix& operator=(const TestPrefix&) = delete;

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] std::filesystem::path drive_c() const { return root_ / "drive_c"; }

  // Writes a file below the prefix folder (parents are created).
  void write(const std::filesystem::path& relative, std::string_view content) const {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace quorlane::testing
