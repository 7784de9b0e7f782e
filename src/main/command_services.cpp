#include "main/command_services.hpp"

#include <fmt/format.h>

#include "main/detection_host.hpp"
#include "platform/clock.hpp"

namespace quorlane::main_app {

wire::Result<HostServices*> host_services_of(framework::CommandCall& call) {
  HostServices* services = call.webview.app.try_state<HostServices>();
  if (services == nullptr) {
    return std::unexpected(
        fmt::format("the host's services are not registered with the application (command {})", call.name));
  }
  return services;
}

wire::Result<MediaServices*> media_services_of(framework::CommandCall& call) {
  MediaServices* media = call.webview.app.try_state<MediaServices>();
  if (media == nullptr) {
    return std::unexpected(
        fmt::format("the media services are not registered with the application (command {})", call.name));
  }
  return media;
}

wire::Result<media::MediaLibrary*> Provide<media::MediaLibrary>::from(framework::CommandCall& call) {
  auto media = media_services_of(call);
  if (!media) return std::unexpected(std::move(media.error()));
  return &(*media)->library(call.webview.app);
}

wire::Result<platform::DataProtection*> Provide<platform::DataProtection>::from(
    framework::CommandCall& call) {
  auto media = media_services_of(call);
  if (!media) return std::unexpected(std::move(media.error()));
  return (*media)->backends().protection.get();
}

wire::Result<platform::Opener*> Provide<platform::Opener>::from(framework::CommandCall& call) {
  auto media = media_services_of(call);
  if (!media) return std::unexpected(std::move(media.error()));
  return &(*media)->opener();
}

wire::Result<media::ReplayServices> Provide<media::ReplayServices>::from(framework::CommandCall& call) {
  auto media = media_services_of(call);
  if (!media) return std::unexpected(std::move(media.error()));
  auto host = host_services_of(call);
  if (!host) return std::unexpected(std::move(host.error()));
  const MediaBackends& b = (*media)->backends();
  return media::ReplayServices{(*media)->library(call.webview.app),
                               *b.protection,
                               *b.websockets,
                               *(*host)->notifier,
                               platform::system_clock(),
                               [](std::chrono::milliseconds pause) { return platform::sleep_for(pause); },
                               call.webview.app.runtime().blocking_runner(),
                               b.obs};
}

wire::Result<media::CaptureSources> Provide<media::CaptureSources>::from(framework::CommandCall& call) {
  auto host = host_services_of(call);
  if (!host) return std::unexpected(std::move(host.error()));
  auto media = media_services_of(call);
  if (!media) return std::unexpected(std::move(media.error()));
  return media::CaptureSources{*(*media)->backends().screens, *(*host)->windows};
}

wire::Result<detection::DetectionHandle> Provide<detection::DetectionServices>::from(
    framework::CommandCall& call) {
  return detection_services(call.webview.app);
}

wire::Result<CatalogCopy> Provide<CatalogCopy>::from(framework::CommandCall& call) {
  return CatalogCopy{detection::copy_catalog(call.webview.app.state<detection::DetectionState>())};
}

}  // namespace quorlane::main_app
