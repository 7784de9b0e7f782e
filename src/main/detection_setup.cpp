/*
 * Builds the detection service's dependencies on first use and starts the service with them.
 * DetectionHost keeps the one handle and the event sink under its mutex, while the sink guards its
 * observer with a mutex of its own. An event passes through the observer first and then, if the
 * application still exists, on to its web views.
 */
#include "main/detection_setup.hpp"

#include <exception>

#include "detection/providers/provider_table.hpp"
#include "framework/app_core.hpp"
#include "framework/fatal.hpp"
#include "main/system_services.hpp"
#include "platform/linux/inotify_watch.hpp"
#include "platform/linux/proc_process_table.hpp"

namespace quorlane::main_app {

// The application's event bus as the service's sink. It holds no part of
// the application: events sent after the application has gone are dropped.
class AppEventSink final : public platform::EventSink {
 public:
  explicit AppEventSink(std::weak_ptr<framework::AppCore> core) : core_(std::move(core)) {}

  void emit(std::string_view event, std::string payload_json) override {
    DetectionEventObserver observer;
    {
      // Only the copy is made under the lock. The observer runs outside it, so it may itself call
      // observe() without deadlocking; an event already under way can still reach an observer that
      // has just been replaced.
      const std::lock_guard<std::mutex> hold(mutex_);
      observer = observer_;
    }
    // This must come before the emit below, which moves the payload away.
    if (observer) observer(event, payload_json);
    if (auto core = core_.lock())
      framework::AppHandle(core).emit(std::string(event), std::move(payload_json));
  }

  void observe(DetectionEventObserver observer) {
    const std::lock_guard<std::mutex> hold(mutex_);
    observer_ = std::move(observer);
  }

 private:
  std::weak_ptr<framework::AppCore> core_;
  std::mutex mutex_;
  DetectionEventObserver observer_;
};

DetectionHost::DetectionHost() = default;
DetectionHost::~DetectionHost() = default;

detection::DetectionHandle DetectionHost::services(const framework::AppHandle& app) {
  const std::lock_guard<std::mutex> hold(mutex_);
  // Once made, the handle is returned whatever `app` is passed.
  if (handle_) return handle_;
  if (!sink_) sink_ = std::make_shared<AppEventSink>(app.core().shared_from_this());
  auto services = std::make_shared<detection::DetectionServices>();
  services->state = app.shared_state<detection::DetectionState>();
  if (!services->state) framework::fatal("state not managed for type 'quorlane::detection::DetectionState'");
  services->events = sink_;
  services->scan = {windows_side(), &platform::system_clock()};
  services->providers = detection::providers::provider_table();
  services->data_dir = app.data_dir();
  // /proc itself, not the host's factory: the service's threads outlive
  // whatever a test puts into the host's services.
  services->process_tables = [] { return std::make_unique<platform::linux_backend::ProcProcessTable>(); };
  services->fs_watch = std::make_shared<platform::linux_backend::InotifyWatchService>();
  services->paths = detection::SidePaths::for_side(windows_side());
  // Stored last, so an exception in the steps above leaves the handle empty and the next call
  // builds again, reusing the sink.
  handle_ = std::move(services);
  return handle_;
}

void DetectionHost::observe(const framework::AppHandle& app, DetectionEventObserver observer) {
  (void)services(app);
  std::shared_ptr<AppEventSink> sink;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    sink = sink_;
  }
  sink->observe(std::move(observer));
}

detection::DetectionHandle detection_services(const framework::AppHandle& app) {
  return app.state<DetectionHost>().services(app);
}

void start_detection(const framework::AppHandle& app) {
  // Made outside the try block: only exceptions from the service's start become fatal errors here.
  const auto handle = detection_services(app);
  try {
    detection::detection_service_init(handle);
  } catch (const std::exception& e) {
    framework::fatal(e.what());
  }
}

}  // namespace quorlane::main_app
