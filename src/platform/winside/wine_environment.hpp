#pragma once
// The Windows environment of a Wine prefix.
//
// The standard folders come from the prefix, never from the Linux
// environment: ProgramFiles, ProgramFiles(x86) and ProgramW6432 from
// HKLM\Software\Microsoft\Windows\CurrentVersion (the last two only on a
// 64-bit prefix), ProgramData from the profile list, USERPROFILE, APPDATA
// and LOCALAPPDATA from the user's volatile environment and shell folders
// (or the one user folder below C:\users). HOME is not set, as on Windows.
// PATH and the QUORLANE_ variables come from the program's own
// environment; no other variable is set.

#include <string>
#include <utility>
#include <vector>

#include "platform/winside/environment.hpp"
#include "platform/winside/files.hpp"
#include "platform/winside/registry.hpp"

namespace quorlane::platform::winside {

class WineEnvironment final : public Environment {
 public:
  // No prefix: only PATH and the QUORLANE_ variables.
  WineEnvironment() = default;
  WineEnvironment(const Registry& registry, const FileSystem& files, bool wow64);

  [[nodiscard]] EnvValue get(std::string_view name) const override;

 private:
  std::vector<std::pair<std::string, EnvValue>> folders_;
};

}  // namespace quorlane::platform::winside
