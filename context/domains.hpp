#pragma once
// The origins the program knows: the domains of the maker's web
// application, of its namespace on the web-app hosting platform and of the
// backend service (set when the program is built: the CMake cache variables
// QUORLANE_WEB_DOMAIN, QUORLANE_HOSTING_DOMAIN and QUORLANE_BACKEND_DOMAINS),
// and the framework's own local origins.

#include <string>
#include <string_view>
#include <vector>

namespace quorlane::context {

struct Domains {
  std::string web;                   // the maker's web application, e.g. "quorlane.com"
  std::string hosting;               // the maker's project namespace on the hosting platform
  std::vector<std::string> backend;  // the backend service's domains
};

// The domains this program was built with.
[[nodiscard]] const Domains& built_in_domains();

// "https://" + the web application's domain, without a path.
[[nodiscard]] std::string remote_origin(const Domains& domains);

// The origin from which the framework serves the embedded pages.
inline constexpr std::string_view kLocalScheme = "quorlane";
inline constexpr std::string_view kLocalOrigin = "quorlane://localhost";
// The framework's IPC and asset schemes as the security policy names them,
// each with its local http origin.
inline constexpr std::string_view kIpcScheme = "ipc:";
inline constexpr std::string_view kIpcHttpOrigin = "http://ipc.localhost";
inline constexpr std::string_view kAssetScheme = "asset:";
inline constexpr std::string_view kAssetHttpOrigin = "http://asset.localhost";

}  // namespace quorlane::context
