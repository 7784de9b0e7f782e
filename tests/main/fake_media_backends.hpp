#pragma once
// The media side of the host for bridge tests: OBS in memory, sealing in
// memory, one 64 x 48 display and the given opener.

#include <chrono>
#include <memory>
#include <vector>

#include "main/media_services.hpp"
#include "media/fake_obs.hpp"
#include "platform/fake/fake_data_protection.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_screen_capture.hpp"

namespace quorlane::testing {

// `obs` is set to the OBS in memory that the backends hold.
inline main_app::MediaBackends fake_media_backends(FakeObs*& obs,
                                                   std::shared_ptr<platform::fake::FakeOpener> opener) {
  main_app::MediaBackends media;
  auto websockets = std::make_unique<FakeObs>();
  obs = websockets.get();
  media.websockets = std::move(websockets);
  media.protection = std::make_unique<platform::fake::FakeDataProtection>();
  auto screens = std::make_unique<platform::fake::FakeScreenCapture>();
  screens->set_displays(std::vector<platform::DisplayInfo>{{0, 0, 64, 48, 1.0F, true}});
  media.screens = std::move(screens);
  media.opener = std::move(opener);
  media.obs.timeouts.request = std::chrono::milliseconds(500);
  return media;
}

}  // namespace quorlane::testing
