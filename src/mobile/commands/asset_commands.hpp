#pragma once
// The bodies of the mobile runtime's asset commands: mobile_assets_* and the
// install and update of mobile_runtime_. Each takes the managed host.

#include <optional>
#include <string>
#include <vector>

#include "mobile/assets/records.hpp"
#include "mobile/host/mobile_host.hpp"
#include "platform/result.hpp"

namespace quorlane::mobile {

using AssetDone = Status;

[[nodiscard]] assets::AssetInstallProgress mobile_assets_status(MobileHost& host);
// Null when nothing is installed.
[[nodiscard]] std::optional<assets::InstalledManifest> mobile_assets_installed(MobileHost& host);
[[nodiscard]] AssetDone mobile_assets_install(MobileHost& host);
[[nodiscard]] AssetDone mobile_assets_repair(MobileHost& host);
// The ids whose entry file is missing, or "not-installed".
[[nodiscard]] Result<std::vector<std::string>> mobile_assets_verify(MobileHost& host);
// The published version when it is not the installed one; null when it is.
[[nodiscard]] Result<std::optional<std::string>> mobile_assets_check_update(MobileHost& host);
[[nodiscard]] AssetDone mobile_runtime_install(MobileHost& host);
[[nodiscard]] AssetDone mobile_runtime_update(MobileHost& host);

}  // namespace quorlane::mobile
