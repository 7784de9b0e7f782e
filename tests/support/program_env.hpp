#pragma once
// The environment of the real program under test: the system's, with HOME,
// the XDG runtime, data, configuration and cache folders below `root`
// (`root/home`, `root/run`), so that every start of a test shares them and
// nothing else does.

#include <QProcessEnvironment>
#include <QString>
#include <filesystem>

namespace quorlane::testing {

inline QProcessEnvironment isolated_program_env(const std::filesystem::path& root) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  const auto path = [](const std::filesystem::path& p) { return QString::fromStdString(p.string()); };
  env.insert("HOME", path(root / "home"));
  env.insert("XDG_RUNTIME_DIR", path(root / "run"));
  env.insert("XDG_DATA_HOME", path(root / "home" / "data"));
  env.insert("XDG_CONFIG_HOME", path(root / "home" / "config"));
  env.insert("XDG_CACHE_HOME", path(root / "home" / "cache"));
  env.remove("QTWEBENGINE_DISABLE_SANDBOX");  // the program sets it itself as root
  return env;
}

}  // namespace quorlane::testing
