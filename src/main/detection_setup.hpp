#pragma once
// The detection service in the program: its services made once from the
// application (the program's provider table, the Windows side of
// WINEPREFIX, /proc, inotify watches, real time, the
// per-user data directory) and its start, the setup hook's step 3.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "detection/service.hpp"
#include "framework/app_handle.hpp"

namespace quorlane::main_app {

// Sees every event the detection service and its commands send, on the
// sending thread, before it goes to the web views.
using DetectionEventObserver = std::function<void(std::string_view event, const std::string& payload_json)>;

class AppEventSink;

// A managed state: the one set of detection services of the application.
class DetectionHost {
 public:
  DetectionHost();
  ~DetectionHost();

  // The handle, made on the first call.
  [[nodiscard]] detection::DetectionHandle services(const framework::AppHandle& app);
  // Installs (or, with an empty function, removes) the observer of the
  // events of the services of `app`.
  void observe(const framework::AppHandle& app, DetectionEventObserver observer);

 private:
  std::mutex mutex_;
  std::shared_ptr<AppEventSink> sink_;
  detection::DetectionHandle handle_;
};

// The detection services of `app` (made on first use).
[[nodiscard]] detection::DetectionHandle detection_services(const framework::AppHandle& app);

// Starts the detection service; a thread that cannot be created stops the
// process with its error.
void start_detection(const framework::AppHandle& app);

}  // namespace quorlane::main_app
