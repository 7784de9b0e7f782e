/*
 * Sends desktop notifications as blocking D-Bus method calls. notify() takes a connection, asks
 * through server_reads_markup() whether the body needs escaping, sends the message and waits for
 * the reply; a scope guard then hands the connection back. The mutex guards only the idle
 * connection and the remembered markup answer, and is not held while a bus call waits. A
 * connection on loan has a single holder, so notifications from several threads do not wait for
 * each other's replies.
 */
#include "platform/linux/dbus_notifier.hpp"

#include <dbus/dbus.h>
#include <fmt/format.h>

#include <cstdint>
#include <memory>

#include "platform/linux/session_bus.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"
#include "platform/wait_check.hpp"

namespace quorlane::platform::linux_backend {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// Owns a DBusError, which must be initialised before libdbus sees it and freed afterwards. It is
// not copied, as two copies would free the same strings.
struct Error {
  DBusError error;
  Error() { dbus_error_init(&error); }
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() { dbus_error_free(&error); }
  [[nodiscard]] bool set() const { return dbus_error_is_set(&error) != 0; }
  [[nodiscard]] std::string text() const {
    return fmt::format("{}: {}", error.name != nullptr ? error.name : "D-Bus error",
                       error.message != nullptr ? error.message : "");
  }
};

struct MessageUnref {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Goes byte by byte, which suits UTF-8 because the bytes of longer characters never equal these
// ASCII signs. An ampersand that already begins an entity is escaped as well, so the reader sees
// the text exactly as it was given.
std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

}  // namespace

DbusNotifier::DbusNotifier(std::string app_name, std::string bus_address,
                           std::chrono::milliseconds reply_timeout)
    : app_name_(utf8_lossy(app_name, true)),
      bus_address_(std::move(bus_address)),
      reply_timeout_(reply_timeout) {
  // Makes libdbus set up its locks before connections are used from several threads; calling it
  // again does no harm.
  dbus_threads_init_default();
}

DbusNotifier::~DbusNotifier() = default;

// A private connection must be closed before its last reference goes; libdbus does not close it on
// unref.
void DbusNotifier::ConnectionClose::operator()(DBusConnection* connection) const {
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
}

Result<DbusNotifier::Connection> DbusNotifier::take_connection() {
  {
    std::lock_guard hold(mutex_);
    // Moving it out leaves idle_ empty, so the next caller cannot get the same connection.
    if (idle_ && dbus_connection_get_is_connected(idle_.get()) != 0) return std::move(idle_);
    if (idle_) {
      idle_.reset();
      body_markup_.reset();  // a server that came back may read markup or not
    }
  }
  // Outside the lock: connecting may take time, and others can go on giving back or taking
  // connections meanwhile.
  return open_connection();
}

void DbusNotifier::give_back(Connection connection) {
  std::lock_guard hold(mutex_);
  // A connection that dropped, or that finds the place taken, stays in the parameter and is closed
  // with it, after the lock is released. Three notifications at once may thus open three
  // connections, of which one is kept.
  if (!idle_ && dbus_connection_get_is_connected(connection.get()) != 0) idle_ = std::move(connection);
}

Result<DbusNotifier::Connection> DbusNotifier::open_connection() {
  // The session's bus is looked up, never started (libdbus's own lookup
  // would start a bus daemon when the session has none).
  const std::optional<std::string> address =
      bus_address_.empty() ? session_bus_address() : std::optional<std::string>(bus_address_);
  if (!address) return std::unexpected(std::string("no session bus"));
  Error error;
  DBusConnection* opened = dbus_connection_open_private(address->c_str(), &error.error);
  // A privately opened connection has not yet greeted the bus, and registering does that before
  // any other message may be sent. No owner holds it at this point, so a failure closes and
  // releases it by hand.
  if (opened != nullptr && dbus_bus_register(opened, &error.error) == 0) {
    dbus_connection_close(opened);
    dbus_connection_unref(opened);
    opened = nullptr;
  }
  if (opened == nullptr) return std::unexpected(error.set() ? error.text() : std::string("no session bus"));
  // A lost bus must not end the program.
  dbus_connection_set_exit_on_disconnect(opened, FALSE);
  return Connection(opened);
}

// Gives the remembered answer or asks the server. Two threads may both find none and both ask;
// each then stores what it heard. When the call fails the result is false and the body goes out
// unescaped.
bool DbusNotifier::server_reads_markup(DBusConnection* connection) {
  {
    std::lock_guard hold(mutex_);
    if (body_markup_) return *body_markup_;
  }
  bool markup = false;
  Message call(dbus_message_new_method_call(kService, kPath, kInterface, "GetCapabilities"));
  Error error;
  if (call) {
    Message reply(dbus_connection_send_with_reply_and_block(
        connection, call.get(), static_cast<int>(reply_timeout_.count()), &error.error));
    DBusMessageIter args;
    if (reply && dbus_message_iter_init(reply.get(), &args) != 0 &&
        dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY) {
      DBusMessageIter items;
      dbus_message_iter_recurse(&args, &items);
      // Past the last element the type is no longer a string, which ends the loop. The string
      // belongs to the reply and is not freed here.
      while (dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRING) {
        const char* capability = nullptr;
        dbus_message_iter_get_basic(&items, &capability);
        if (std::string_view(capability) == "body-markup") markup = true;
        dbus_message_iter_next(&items);
      }
    }
  }
  // A server that cannot say is asked again next time.
  if (!error.set()) {
    std::lock_guard hold(mutex_);
    body_markup_ = markup;
  }
  return markup;
}

Status DbusNotifier::notify(std::string_view title, std::string_view body) {
  about_to_wait("the notification service");
  // One connection per notification on its way (libdbus lets one caller
  // at a time wait on a connection): a server slow to answer one holds up
  // no other. One idle connection is kept for the next.
  QUORLANE_TRY(bus, take_connection());
  // Runs on each return below, including failures, while `bus` is still alive because that was
  // declared earlier. give_back() decides whether the connection is worth keeping.
  struct GiveBack {
    DbusNotifier& notifier;
    Connection& connection;
    ~GiveBack() { notifier.give_back(std::move(connection)); }
  } give_back_later{*this, *bus};

  // libdbus accepts only valid UTF-8 in string arguments, so both texts are converted before they
  // are appended.
  const std::string summary = utf8_lossy(title, true);
  std::string text = utf8_lossy(body, true);
  if (server_reads_markup(bus->get())) text = escape_markup(text);

  Message call(dbus_message_new_method_call(kService, kPath, kInterface, "Notify"));
  if (!call) return std::unexpected(std::string("out of memory"));
  const char* app = app_name_.c_str();
  const char* icon = "";
  const char* summary_c = summary.c_str();
  const char* body_c = text.c_str();
  const dbus_uint32_t replaces = 0;
  const dbus_int32_t expire = -1;  // the server's default
  DBusMessageIter args;
  DBusMessageIter array;
  dbus_message_iter_init_append(call.get(), &args);
  // Order and types must give the signature susssasa{sv}i that Notify expects. Each append takes
  // the address of the value, for strings the address of the pointer. The first failure skips the
  // remaining steps, and the unfinished message is dropped unsent.
  bool ok = dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &app) != 0 &&
            dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &replaces) != 0 &&
            dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &icon) != 0 &&
            dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &summary_c) != 0 &&
            dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &body_c) != 0;
  // The list of actions and, after it, the hints are empty, but both arrays must still be opened
  // and closed to be part of the signature.
  ok = ok && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &array) != 0 &&
       dbus_message_iter_close_container(&args, &array) != 0;
  ok = ok && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &array) != 0 &&
       dbus_message_iter_close_container(&args, &array) != 0;
  ok = ok && dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &expire) != 0;
  if (!ok) return std::unexpected(std::string("out of memory"));

  Error error;
  // This wait has its own timeout, besides the one for GetCapabilities: with the default of 5000
  // ms the two calls may take 10 seconds together.
  Message reply(dbus_connection_send_with_reply_and_block(
      bus->get(), call.get(), static_cast<int>(reply_timeout_.count()), &error.error));
  // An error reply, a timeout and a lost connection all arrive as a null reply. What a good reply
  // contains is not read.
  if (!reply) return std::unexpected(error.set() ? error.text() : std::string("no reply"));
  return {};
}

}  // namespace quorlane::platform::linux_backend
