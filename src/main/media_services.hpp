#pragma once
// The system services behind the media commands (OBS's websocket, the
// data protection of the OBS password, the screen capture, the opener)
// and the library of the program's data directory, held as one managed
// state so that tests can put their own in place. The notifier and the
// window queries are the host's (HostServices).

#include <memory>
#include <mutex>
#include <optional>

#include "framework/app_handle.hpp"
#include "media/media_library.hpp"
#include "media/obs_client.hpp"
#include "platform/capture.hpp"
#include "platform/data_protection.hpp"
#include "platform/opener.hpp"
#include "platform/websocket.hpp"

namespace quorlane::main_app {

struct MediaBackends {
  std::unique_ptr<platform::WebSocketConnector> websockets;
  std::unique_ptr<platform::DataProtection> protection;
  std::unique_ptr<platform::ScreenCapture> screens;
  std::shared_ptr<platform::Opener> opener;  // none: the program's xdg-open
  media::obs::Options obs;                   // the version gate and the waits
};

class MediaServices {
 public:
  // A backend left out is the program's own.
  explicit MediaServices(MediaBackends backends);

  [[nodiscard]] const MediaBackends& backends() const { return backends_; }
  [[nodiscard]] platform::Opener& opener();
  // The library of the application's data directory, made on first use.
  [[nodiscard]] media::MediaLibrary& library(const framework::AppHandle& app);

 private:
  MediaBackends backends_;
  std::once_flag made_;
  std::optional<media::MediaLibrary> library_;
};

// The Linux backends: Beast on its own I/O thread, the keyring (else a key
// file in the configuration folder), XCB capture of $DISPLAY.
[[nodiscard]] MediaBackends linux_media_backends();

}  // namespace quorlane::main_app
