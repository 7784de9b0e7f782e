#pragma once
// Desktop notifications over D-Bus (org.freedesktop.Notifications).

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/notifications.hpp"
#include "platform/result.hpp"

struct DBusConnection;

namespace quorlane::platform::linux_backend {

// Talks to the notification server on the session bus (or on the bus at
// `bus_address`), over a private connection that is re-opened when it
// drops (one more for each notification sent while another waits for its
// answer). Without a session bus it fails with "no session bus" and starts
// none (session_bus.hpp). Texts are shown as given: a server that reads the body as markup
// gets it escaped, and bytes that are not UTF-8 become U+FFFD.
class DbusNotifier final : public Notifier {
 public:
  explicit DbusNotifier(std::string app_name, std::string bus_address = {},
                        std::chrono::milliseconds reply_timeout = std::chrono::milliseconds(5000));
  DbusNotifier(const DbusNotifier&) = delete;
  DbusNotifier& operator=(const DbusNotifier&) = delete;
  ~DbusNotifier() override;

  Status notify(std::string_view title, std::string_view body) override;

 private:
  struct ConnectionClose {
    void operator()(DBusConnection* connection) const;
  };
  using Connection = std::unique_ptr<DBusConnection, ConnectionClose>;

  // The idle connection, else a new one.
  Result<Connection> take_connection();
  // Kept as the idle one when there is none, else closed.
  void give_back(Connection connection);
  Result<Connection> open_connection();
  bool server_reads_markup(DBusConnection* connection);

  std::string app_name_;
  std::string bus_address_;
  std::chrono::milliseconds reply_timeout_;
  std::mutex mutex_;
  Connection idle_;
  std::optional<bool> body_markup_;
};

}  // namespace quorlane::platform::linux_backend
