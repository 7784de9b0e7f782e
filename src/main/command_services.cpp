/*
 * Finds the service objects a command body asks for, starting from the application in the call.
 * Two lookups turn an unregistered host or media bundle into an error text with the command's
 * name; the providers that need a bundle fetch it through them with QUORLANE_TRY, which hands such
 * an error back to the caller, then pass on pointers to parts or assemble a composite from them.
 */
#include "main/command_services.hpp"

#include <fmt/format.h>

#include "main/detection_setup.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/result.hpp"

namespace quorlane::main_app {

Result<HostServices*> host_services_of(framework::CommandCall& call) {
  HostServices* services = call.webview.app.try_state<HostServices>();
  if (services == nullptr) {
    return std::unexpected(
        fmt::format("the host's services are not registered with the application (command {})", call.name));
  }
  return services;
}

Result<MediaServices*> media_services_of(framework::CommandCall& call) {
  MediaServices* media = call.webview.app.try_state<MediaServices>();
  if (media == nullptr) {
    return std::unexpected(
        fmt::format("the media services are not registered with the application (command {})", call.name));
  }
  return media;
}

Result<media::MediaLibrary*> Provide<media::MediaLibrary>::from(framework::CommandCall& call) {
  QUORLANE_TRY(media, media_services_of(call));
  return &(*media)->library(call.webview.app);
}

Result<platform::DataProtection*> Provide<platform::DataProtection>::from(framework::CommandCall& call) {
  QUORLANE_TRY(media, media_services_of(call));
  // A borrowed pointer: ownership stays with the backends, so the body must not delete it.
  return (*media)->backends().protection.get();
}

Result<platform::Opener*> Provide<platform::Opener>::from(framework::CommandCall& call) {
  QUORLANE_TRY(media, media_services_of(call));
  return &(*media)->opener();
}

Result<media::ReplayServices> Provide<media::ReplayServices>::from(framework::CommandCall& call) {
  // With both bundles absent the media error is the one reported, since this line returns first.
  QUORLANE_TRY(media, media_services_of(call));
  QUORLANE_TRY(host, host_services_of(call));
  const MediaBackends& b = (*media)->backends();
  framework::AsyncRuntime& runtime = call.webview.app.runtime();
  return media::ReplayServices{
      (*media)->library(call.webview.app),
      *b.protection,
      *b.websockets,
      *(*host)->notifier,
      platform::system_clock(),
      [](std::chrono::milliseconds pause) { return platform::sleep_for(pause); },
      runtime.blocking_runner(),
      b.obs,
      [&runtime](std::function<void()> job) {
        // The closure returns nothing, so a refused submission shows up in the log alone. It holds
        // the runtime by reference, which must therefore outlive the returned services.
        if (auto submitted = runtime.spawn_blocking("media: notification", std::move(job)); !submitted) {
          platform::log_line(
              fmt::format("[media] the clip notification was not shown: {}", submitted.error()));
        }
      }};
}

Result<media::CaptureSources> Provide<media::CaptureSources>::from(framework::CommandCall& call) {
  QUORLANE_TRY(host, host_services_of(call));
  QUORLANE_TRY(media, media_services_of(call));
  return media::CaptureSources{*(*media)->backends().screens, *(*host)->windows};
}

Result<detection::DetectionHandle> Provide<detection::DetectionServices>::from(framework::CommandCall& call) {
  return detection_services(call.webview.app);
}

Result<CatalogCopy> Provide<CatalogCopy>::from(framework::CommandCall& call) {
  // Uses state, not try_state: there is no branch for an absent registration here, so it is a
  // precondition.
  return CatalogCopy{detection::copy_catalog(call.webview.app.state<detection::DetectionState>())};
}

}  // namespace quorlane::main_app
