/*
 * Builds adb and monitor access from one MobileHost, so the time limits, the adb server port and
 * the socket path come from the host and not from the caller.
 */
#pragma once
// How host operations reach adb and the monitor with the host's services.

#include <filesystem>
#include <memory>

#include "mobile/adb/adb_client.hpp"
#include "mobile/host/mobile_host.hpp"
#include "mobile/qmp/qmp_client.hpp"
#include "platform/result.hpp"

namespace quorlane::mobile {

[[nodiscard]] inline AdbTool adb_tool(const MobileHost& host, std::filesystem::path path) {
  const MobileTimings& t = host.services.timings;
  // children.get() hands over no ownership, so the host's services must outlive the tool.
  return AdbTool{std::move(path), host.services.children.get(), host.services.adb_server_port, t.adb_limit,
                 t.adb_install_limit};
}

[[nodiscard]] inline Result<QmpClient> connect_monitor(const MobileHost& host) {
  const MobileTimings& t = host.services.timings;
  return qmp_connect(host.paths.qmp_socket, QmpTimeouts{t.qmp_connect, t.qmp_read, t.qmp_write});
}

}  // namespace quorlane::mobile
