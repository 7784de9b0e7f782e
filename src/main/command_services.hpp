#pragma once
// The services the application gives command bodies beyond their rows'
// parameters (see main/binder.hpp): a body names the service's type among
// its parameters and gets the one of the call's application. Each fails
// with the text that names the missing registration and the command.
//
//   HostServices and its parts       GlobalShortcuts, WindowQueries,
//                                    Notifier, Autostart, ProcessTableFactory
//   MediaServices and its parts      MediaLibrary, DataProtection, Opener
//                                    (the media commands' opener)
//   bundles of both                  ReplayServices, CaptureSources
//   detection                        DetectionServices, CatalogCopy

#include <string>
#include <vector>

#include "detection/detection_state.hpp"
#include "detection/service.hpp"
#include "framework/call.hpp"
#include "main/binder.hpp"
#include "main/host_services.hpp"
#include "main/media_services.hpp"
#include "media/replay.hpp"
#include "media/screenshots.hpp"
#include "platform/result.hpp"

namespace quorlane::main_app {

// The registered services, or the text of their absence.
[[nodiscard]] Result<HostServices*> host_services_of(framework::CommandCall& call);
[[nodiscard]] Result<MediaServices*> media_services_of(framework::CommandCall& call);

// The detection service's catalogue, copied under its lock (empty while
// the lock is poisoned), so that the probing runs with no lock held.
struct CatalogCopy {
  std::vector<detection::providers::KnownGame> games;
};

template <>
struct Provide<HostServices> {
  static Result<HostServices*> from(framework::CommandCall& call) { return host_services_of(call); }
};

// A part of the host's services, by its member.
template <class M>
struct PartOf {
  using type = M;
  static M* get(M& member) { return &member; }
};
template <class T>
struct PartOf<std::unique_ptr<T>> {
  using type = T;
  static T* get(const std::unique_ptr<T>& member) { return member.get(); }
};

template <auto Member>
struct ProvideHostPart {
  using Part = PartOf<std::remove_cvref_t<decltype(std::declval<HostServices&>().*Member)>>;
  static Result<typename Part::type*> from(framework::CommandCall& call) {
    QUORLANE_TRY(host, host_services_of(call));
    return Part::get((**host).*Member);
  }
};

template <>
struct Provide<platform::GlobalShortcuts> : ProvideHostPart<&HostBackends::shortcuts> {};
template <>
struct Provide<platform::WindowQueries> : ProvideHostPart<&HostBackends::windows> {};
template <>
struct Provide<platform::Notifier> : ProvideHostPart<&HostBackends::notifier> {};
template <>
struct Provide<platform::Autostart> : ProvideHostPart<&HostBackends::autostart> {};
template <>
struct Provide<platform::ProcessTableFactory> : ProvideHostPart<&HostBackends::processes> {};

template <>
struct Provide<MediaServices> {
  static Result<MediaServices*> from(framework::CommandCall& call) { return media_services_of(call); }
};
template <>
struct Provide<media::MediaLibrary> {
  static Result<media::MediaLibrary*> from(framework::CommandCall& call);
};
template <>
struct Provide<platform::DataProtection> {
  static Result<platform::DataProtection*> from(framework::CommandCall& call);
};
template <>
struct Provide<platform::Opener> {
  static Result<platform::Opener*> from(framework::CommandCall& call);
};

// The media services first, then the host's.
template <>
struct Provide<media::ReplayServices> {
  static Result<media::ReplayServices> from(framework::CommandCall& call);
};
// The host's services first, then the media services.
template <>
struct Provide<media::CaptureSources> {
  static Result<media::CaptureSources> from(framework::CommandCall& call);
};

template <>
struct Provide<detection::DetectionServices> {
  static Result<detection::DetectionHandle> from(framework::CommandCall& call);
};
template <>
struct Provide<CatalogCopy> {
  static Result<CatalogCopy> from(framework::CommandCall& call);
};

}  // namespace quorlane::main_app
