/*
 * Completes a caller's media backends with the Linux ones and makes the media library at the first
 * request for it.
 */
#include "main/media_services.hpp"

#include "context/app_context.hpp"
#include "main/system_services.hpp"
#include "platform/linux/beast_websocket.hpp"
#include "platform/linux/linux_data_protection.hpp"
#include "platform/linux/xcb_screen_capture.hpp"

namespace quorlane::main_app {

MediaServices::MediaServices(MediaBackends backends) : backends_(std::move(backends)) {
  // The opener is not tested here: left null, it is settled at each call of opener().
  if (backends_.websockets && backends_.protection && backends_.screens) return;
  // A single gap builds all three; those not needed go with `own`.
  MediaBackends own = linux_media_backends();
  if (!backends_.websockets) backends_.websockets = std::move(own.websockets);
  if (!backends_.protection) backends_.protection = std::move(own.protection);
  if (!backends_.screens) backends_.screens = std::move(own.screens);
}

platform::Opener& MediaServices::opener() { return backends_.opener ? *backends_.opener : system_opener(); }

media::MediaLibrary& MediaServices::library(const framework::AppHandle& app) {
  // Callers on several threads may ask first: one builds, the others wait. Later calls' `app` is
  // not read.
  std::call_once(made_, [&] { library_.emplace(app.data_dir()); });
  return *library_;
}

MediaBackends linux_media_backends() {
  namespace lb = platform::linux_backend;
  MediaBackends backends;
  backends.websockets = std::make_unique<lb::BeastWebSocketConnector>();
  backends.protection = std::make_unique<lb::LinuxDataProtection>(
      lb::default_data_protection_options(std::string(context::kApplicationIdentifier)));
  backends.screens = std::make_unique<lb::XcbScreenCapture>();
  return backends;
}

}  // namespace quorlane::main_app
