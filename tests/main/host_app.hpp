#pragma once
// The host as the program assembles it (states, handlers, context, local
// pages), in this test process and on its display, with test pages under
// /test/ of the local origin and the system services a test chooses.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/window.hpp"
#include "main/bridge_harness.hpp"
#include "main/host_services.hpp"

namespace quorlane::testing {

class HostApp {
 public:
  // `windows` are made at once, as the program makes its configured ones.
  HostApp(main_app::HostBackends backends, std::vector<framework::WindowConfig> windows);
  ~HostApp();

  [[nodiscard]] framework::AppHandle handle() const;
  [[nodiscard]] framework::Window* window(const std::string& label) const;
  [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }

  // One call through the permission check and the dispatcher, as a page of
  // the local origin in `window` makes it.
  HarnessAnswer call(const std::string& command, const std::string& json = "{}",
                     const std::string& window = "main");

  // A script at document creation of every page (after the bridge).
  void add_page_script(const std::string& source);

 private:
  std::filesystem::path data_dir_;
  std::unique_ptr<framework::App> app_;
};

// The test page that stands in for the web application (records events).
[[nodiscard]] framework::WindowConfig test_main_window(const std::string& label = "main");
// A window of no interest to the host (a label the grants do not name).
[[nodiscard]] framework::WindowConfig other_window();

// Replaces setTimeout/clearTimeout of the overlay and ring pages with a
// clock the test advances: window.__clock.advance(ms), .pending().
[[nodiscard]] std::string fake_clock_script();

// Runs an X tool on this process's display; its standard output.
std::string x_tool(const std::vector<std::string>& argv);
// A test binary's main: its tests on an X server with a window manager of
// their own (DISPLAY names it while they run), `screen` as Xvfb takes it.
int run_tests_on_own_x_server(int argc, char** argv, const std::string& screen);

// The id of the program's icon in trayer's panel, or "".
std::string docked_tray_icon();
// Opens the tray menu of the program `pid` (a right click on its docked
// icon, once it docked within 30 s) and answers whether it opened within
// 5 s: a click that came before the panel settled opens nothing, and the
// caller asks again. Keys go to the open menu. `meanwhile` runs while it
// waits (a test reads the program's output there).
bool open_tray_menu(std::int64_t pid, const std::function<void()>& meanwhile = nullptr);
// A number after `label` in a tool's output, or -99999.
long number_after(const std::string& text, const std::string& label);

}  // namespace quorlane::testing
