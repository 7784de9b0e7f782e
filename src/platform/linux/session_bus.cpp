/*
 * Finds the session bus from the environment or, when the variable is unset, from a socket in the
 * runtime directory. never_start_a_session_bus relies on the same search and turns the bus off
 * when it finds none.
 */
#include "platform/linux/session_bus.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace quorlane::platform::linux_backend {

namespace {

// A path as a D-Bus address value: bytes other than the few left bare are
// written %xx.
std::string address_value(std::string_view path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : path) {
    // The unsigned type keeps bytes from 0x80 up positive, so both halves index kHex within 0 to
    // 15. A blank, 0x20, becomes "%20".
    const auto byte = static_cast<unsigned char>(ch);
    const bool bare = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= 'A' && byte <= 'Z') || ch == '-' || ch == '_' || ch == '/' || ch == '.' ||
                      ch == '\\' || ch == '*';
    if (bare) {
      out += ch;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> session_bus_address() {
  if (const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS"); given != nullptr) {
    const std::string_view address(given);
    if (address.empty() || address.starts_with("disabled:")) return std::nullopt;
    return std::string(address);
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime != '/') return std::nullopt;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat info {};
  // The path must lead to a socket owned by the effective user; a plain file or another user's
  // socket counts as no bus.
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid())
    return std::nullopt;
  return "unix:path=" + address_value(socket);
}

void never_start_a_session_bus() {
  // The final 1 overwrites a variable that is set but empty, which also counts as no bus.
  if (!session_bus_address()) ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

}  // namespace quorlane::platform::linux_backend
