#pragma once
// The installed app packages of the Windows side (Microsoft Store and Xbox
// app installs), as Windows PowerShell's Get-AppxPackage lists them.
//
// On Windows the list comes from one PowerShell child started without a
// window (kAppPackageProgram with kAppPackageArguments) that prints the
// packages as JSON. A Wine prefix has no package store and no PowerShell:
// its backend answers the empty list at once, starts nothing and logs
// nothing.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quorlane::platform::winside {

// What the query printed and how it ended.
struct AppPackageListing {
  std::uint32_t exit_code = 0;
  std::string output;  // standard output as printed (the JSON document)
};

class AppPackages {
 public:
  virtual ~AppPackages() = default;
  // Runs the query once and waits for it. An error text (the system's) when
  // the query could not be started or its output could not be collected.
  [[nodiscard]] virtual Result<AppPackageListing> list_packages() const = 0;
};

// The query, each argument passed as one.
inline constexpr std::string_view kAppPackageProgram = "powershell";
inline constexpr std::array<std::string_view, 6> kAppPackageArguments = {
    "-NoProfile",
    "-NonInteractive",
    "-ExecutionPolicy",
    "Bypass",
    "-Command",
    "Get-AppxPackage | Where-Object { $_.SignatureKind -ne 'System' } | Select-Object Name, PackageFullName, "
    "PackageFamilyName, InstallLocation, Publisher, PublisherId, Version | ConvertTo-Json -Compress -Depth 3",
};

// A Wine prefix's packages: none. Answers exit code 0 and "[]".
class WineAppPackages final : public AppPackages {
 public:
  [[nodiscard]] Result<AppPackageListing> list_packages() const override;
};

}  // namespace quorlane::platform::winside
