#pragma once
// A headless bridge for tests: one call (command, JSON text or raw bytes,
// window label, page origin) goes through the real permission check of the
// built-in context and the real dispatcher, and its answer comes back as
// kind and value. No web view is involved.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "framework/app.hpp"
#include "main/host_services.hpp"

namespace quorlane::testing {

struct HarnessAnswer {
  std::string kind;  // "ok" (value: JSON text), "err" (value: the text), "bytes" (value: hex), "none"
  std::string value;
  friend bool operator==(const HarnessAnswer&, const HarnessAnswer&) = default;
  // How a failed expectation shows it.
  friend void PrintTo(const HarnessAnswer& answer, std::ostream* out) {
    *out << answer.kind << " " << answer.value;
  }
};

// A call on its way: its answer as the page would get it, on the event
// loop (an answer given on another thread counts once the loop has taken
// it, as the IPC endpoint's does).
class PendingCall {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs the event loop until the answer is there or `bound` has passed;
  // the answer, or kind "none".
  HarnessAnswer wait(std::chrono::milliseconds bound = std::chrono::seconds(10));
  [[nodiscard]] bool answered() const;
  // The time from the call to its answer; none while it is unanswered.
  [[nodiscard]] std::optional<std::chrono::microseconds> took() const;
  // When the event loop took the answer; none while it is unanswered.
  [[nodiscard]] std::optional<Clock::time_point> answered_at() const;

  void take(HarnessAnswer answer);

 private:
  friend class BridgeHarness;
  mutable std::mutex mutex_;
  Clock::time_point sent_ = Clock::now();
  std::optional<Clock::time_point> answered_at_;
  std::optional<HarnessAnswer> answer_;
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
  HarnessAnswer send_json(const std::string& command, const std::string& json,
                          const std::string& window = "main", const std::string& origin = "local") {
    return send(command, framework::CallPayload{json, std::nullopt}, window, origin);
  }
  // Makes the call and comes back at once (a synchronous body on the
  // event loop has run by then); the answer comes to the PendingCall.
  std::shared_ptr<PendingCall> start(const std::string& command, const framework::CallPayload& payload,
                                     const std::string& window = "main", const std::string& origin = "local");
  std::shared_ptr<PendingCall> start_json(const std::string& command, const std::string& json = "{}") {
    return start(command, framework::CallPayload{json, std::nullopt});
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
