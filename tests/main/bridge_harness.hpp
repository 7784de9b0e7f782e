#pragma once
// A headless bridge for tests: one call (command, JSON text or raw bytes,
// window label, page origin) goes through the real permission check of the
// built-in context and the real dispatcher, and its answer comes back as
// kind and value. No web view is involved.

#include <memory>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "main/host_services.hpp"

namespace quorlane::testing {

struct HarnessAnswer {
  std::string kind;   // "ok" (value: JSON text), "err" (value: the text), "bytes" (value: hex), "none"
  std::string value;
  friend bool operator==(const HarnessAnswer&, const HarnessAnswer&) = default;
};

class BridgeHarness {
 public:
  // Needs the QCoreApplication (or QApplication) of the test. Without
  // backends the program's own system services are used.
  explicit BridgeHarness(std::optional<main_app::HostBackends> backends = std::nullopt);
  ~BridgeHarness();

  // `origin` is "local" for the local origin's index page, else a URL.
  HarnessAnswer send(const std::string& command, const framework::CallPayload& payload,
                     const std::string& window = "main", const std::string& origin = "local");
  HarnessAnswer send_json(const std::string& command, const std::string& json, const std::string& window = "main",
                          const std::string& origin = "local") {
    return send(command, framework::CallPayload{json, std::nullopt}, window, origin);
  }

  // Registers what the program's setup hook adds to the states the
  // constructor registers: the mobile runtime's host over the data folder.
  // Its health watch runs only when `health_watch` says so.
  void register_setup_states(bool health_watch);

  [[nodiscard]] framework::AppHandle handle() const;

 private:
  std::unique_ptr<framework::App> app_;
};

// The one QCoreApplication of a test binary that has no QApplication.
void ensure_core_application();

// What must come before a QApplication whose windows carry web views, on
// the offscreen platform: the local scheme, shared GL contexts, and the
// engine's sandbox off (it cannot run as root).
void prepare_offscreen_application();

// "ok null", "err <text>" and so on: how the harness program prints answers.
std::string print(const HarnessAnswer& answer);

}  // namespace quorlane::testing
