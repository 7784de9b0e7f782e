// Notifications over a private D-Bus, to a small recording notification
// server that runs in this test.
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/dbus_notifier.hpp"
#include "platform/linux/session_bus.hpp"
#include "support.hpp"
#include "support/scoped_env.hpp"
#include "support/test_folder.hpp"

namespace quorlane::platform::linux_backend {
namespace {

// Sends notifications through DbusNotifier over a private bus and checks what a server on the
// other end was sent. RecordingServer takes the notification service's bus name, answers calls on
// its own thread and keeps each Notify call as a Received. It must exist before the notifier
// calls, and since it stores a call before answering it, a test can read received() as soon as
// notify() returns. The last tests cover how the session's bus address is found and that no bus
// gets started.
struct Received {
  std::string app;
  // The integers have the exact widths of the D-Bus types, because libdbus writes straight into
  // them.
  std::uint32_t replaces = 0;
  std::string icon;
  std::string summary;
  std::string body;
  int actions = 0;
  std::int32_t timeout = 0;
};

class RecordingServer {
 public:
  struct Options {
    bool markup = false;
    std::string fail_with;  // answer Notify with this error message
  };

  // The name is owned before the constructor returns, so a notifier made next can call at once;
  // its message waits on the connection until the thread reads it. On failure the thread is never
  // started.
  RecordingServer(const std::string& address, Options options) : options_(std::move(options)) {
    DBusError error;
    dbus_error_init(&error);
    connection_ = dbus_connection_open_private(address.c_str(), &error);
    if (connection_ == nullptr || dbus_bus_register(connection_, &error) == 0 ||
        dbus_bus_request_name(connection_, "org.freedesktop.Notifications", DBUS_NAME_FLAG_DO_NOT_QUEUE,
                              &error) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      // A name that is already owned is refused by the reply code alone, without an error message,
      // hence the "?".
      ADD_FAILURE() << "server setup: " << (error.message != nullptr ? error.message : "?");
      dbus_error_free(&error);
      return;
    }
    // Losing the bus should end serve(), not the test process.
    dbus_connection_set_exit_on_disconnect(connection_, FALSE);
    // Started last, when the connection is ready and the members declared after thread_ are
    // initialised too.
    thread_ = std::thread([this] { serve(); });
  }

  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  ~RecordingServer() {
    // The order matters: the thread uses the connection until it is joined, and a private
    // connection must be closed before its last reference is dropped. The loop sees the flag after
    // at most about 20 ms of waiting.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (connection_ != nullptr) {
      dbus_connection_close(connection_);
      dbus_connection_unref(connection_);
    }
  }

  // Returns a copy, so the caller can look at it without the lock while the thread goes on
  // recording.
  std::vector<Received> received() {
    std::lock_guard hold(mutex_);
    return received_;
  }

 private:
  void serve() {
    // The short timeout lets the loop look at stop_ again; a result of 0 means that the connection
    // is gone.
    while (!stop_ && dbus_connection_read_write(connection_, 20) != 0) {
      // One read can bring in several messages, so the queue is emptied before waiting again.
      while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
        handle(message);
        dbus_message_unref(message);
      }
    }
  }

  // Runs on the server thread. Messages that are not method calls, such as the bus's own signals,
  // leave reply null and get no answer.
  void handle(DBusMessage* call) {
    const char* interface = "org.freedesktop.Notifications";
    DBusMessage* reply = nullptr;
    if (dbus_message_is_method_call(call, interface, "GetCapabilities") != 0) {
      reply = dbus_message_new_method_return(call);
      DBusMessageIter args;
      DBusMessageIter list;
      dbus_message_iter_init_append(reply, &args);
      dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &list);
      std::vector<const char*> caps = {"body", "actions"};
      // This capability decides whether the notifier escapes the body; see
      // TextsShowAsGivenWhateverTheServerReads.
      if (options_.markup) caps.push_back("body-markup");
      for (const char* cap : caps) dbus_message_iter_append_basic(&list, DBUS_TYPE_STRING, &cap);
      dbus_message_iter_close_container(&args, &list);
    } else if (dbus_message_is_method_call(call, interface, "Notify") != 0) {
      Received got;
      DBusMessageIter args;
      dbus_message_iter_init(call, &args);
      // Takes one string and steps to the next argument. An argument of another type gives "" but
      // is still stepped over, so the later ones stay in place. The text is copied because value
      // points into the message, which is released after handle().
      const auto text = [&]() {
        const char* value = "";
        if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_STRING)
          dbus_message_iter_get_basic(&args, &value);
        dbus_message_iter_next(&args);
        return std::string(value);
      };
      got.app = text();
      dbus_message_iter_get_basic(&args, &got.replaces);
      dbus_message_iter_next(&args);
      got.icon = text();
      got.summary = text();
      got.body = text();
      DBusMessageIter actions;
      dbus_message_iter_recurse(&args, &actions);
      while (dbus_message_iter_get_arg_type(&actions) != DBUS_TYPE_INVALID) {
        // Counts strings, not buttons: an action is sent as a key and a label, so one button would
        // count as 2.
        ++got.actions;
        dbus_message_iter_next(&actions);
      }
      // Recursing moved only the inner iterator; the outer one still stands on the actions and has
      // to pass them and the hints to reach the timeout.
      dbus_message_iter_next(&args);  // actions
      dbus_message_iter_next(&args);  // hints
      dbus_message_iter_get_basic(&args, &got.timeout);
      {
        // Recorded before the reply goes out, and also when the call is about to be refused
        // through fail_with.
        std::lock_guard hold(mutex_);
        received_.push_back(got);
      }
      if (!options_.fail_with.empty()) {
        reply = dbus_message_new_error(call, "org.freedesktop.Notifications.Error.Failed",
                                       options_.fail_with.c_str());
      } else {
        reply = dbus_message_new_method_return(call);
        // Raised before use, so the first id is 1; 0 is not a valid notification id.
        const dbus_uint32_t id = ++next_id_;
        dbus_message_append_args(reply, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
      }
    } else if (dbus_message_get_type(call) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
      // An error answer keeps the caller from waiting for its timeout.
      reply = dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_METHOD, "unknown method");
    }
    if (reply != nullptr) {
      // Sending takes its own reference, so ours is dropped below.
      dbus_connection_send(connection_, reply, nullptr);
      dbus_connection_flush(connection_);
      dbus_message_unref(reply);
    }
  }

  Options options_;
  DBusConnection* connection_ = nullptr;
  std::thread thread_;
  // Set by the destructor while the server thread reads it.
  std::atomic<bool> stop_{false};
  // Guards received_, which the server thread fills and the test reads.
  std::mutex mutex_;
  std::vector<Received> received_;
  dbus_uint32_t next_id_ = 0;
};

class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = testing::start_session_bus(dir_.path());
    ASSERT_TRUE(bus.has_value()) << bus.error();
    bus_ = std::move(*bus);
  }

  // Declared before bus_ so that it is destroyed after it: the bus runs in this folder.
  testing::TempDir dir_;
  testing::SessionBus bus_;
};

TEST_F(Notifications, TitleAndBodyReachTheServer) {
  RecordingServer server(bus_.address, {});
  DbusNotifier notifier("Quorlane", bus_.address);
  ASSERT_TRUE(notifier.notify("Clip saved", "Instant replay (30s)").has_value());
  ASSERT_TRUE(notifier.notify("", "").has_value());
  const auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].app, "Quorlane");
  EXPECT_EQ(got[0].summary, "Clip saved");
  EXPECT_EQ(got[0].body, "Instant replay (30s)");
  // 0 replaces no earlier notification, and the timeout of -1 below leaves the duration to the
  // server.
  EXPECT_EQ(got[0].replaces, 0u);
  EXPECT_EQ(got[0].icon, "");
  EXPECT_EQ(got[0].actions, 0);
  EXPECT_EQ(got[0].timeout, -1);
  EXPECT_EQ(got[1].summary, "");
  EXPECT_EQ(got[1].body, "");
}

TEST_F(Notifications, TextsShowAsGivenWhateverTheServerReads) {
  const std::string body = "<b>not bold</b> & \"quoted\"";
  {
    // The block ends this server and frees the bus name; the next server does not queue for it and
    // would fail its setup.
    RecordingServer server(bus_.address, {.markup = true, .fail_with = {}});
    DbusNotifier notifier("Quorlane", bus_.address);
    ASSERT_TRUE(notifier.notify("a <title>", body).has_value());
    const auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].summary, "a <title>");  // the summary is never markup
    EXPECT_EQ(got[0].body, "&lt;b&gt;not bold&lt;/b&gt; &amp; \"quoted\"");
  }
  {
    RecordingServer server(bus_.address, {.markup = false, .fail_with = {}});
    DbusNotifier notifier("Quorlane", bus_.address);
    // \xC3 opens a two-byte sequence that the space breaks off, and D-Bus strings allow neither
    // that nor a NUL. Each becomes U+FFFD, the bytes EF BF BD. The length 10 is 3 + 1 + 6; without
    // it the text would end at the NUL.
    ASSERT_TRUE(notifier.notify("bad \xC3 utf-8", std::string("nul\0inside", 10)).has_value());
    ASSERT_TRUE(notifier.notify("t", body).has_value());
    const auto got = server.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].summary, "bad \xEF\xBF\xBD utf-8");
    EXPECT_EQ(got[0].body, "nul\xEF\xBF\xBDinside");
    // Without body-markup the same body arrives unescaped, since escapes would show as text.
    EXPECT_EQ(got[1].body, body);
  }
}

TEST_F(Notifications, FailuresAreErrorTexts) {
  {
    // The bus runs, but nobody owns the notification name, so the error comes from the bus itself.
    DbusNotifier nobody("Quorlane", bus_.address);
    const auto result = nobody.notify("t", "b");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("org.freedesktop.DBus.Error.ServiceUnknown: ")) << result.error();
  }
  {
    RecordingServer server(bus_.address, {.fail_with = "no more room"});
    DbusNotifier notifier("Quorlane", bus_.address);
    const auto result = notifier.notify("t", "b");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "org.freedesktop.Notifications.Error.Failed: no more room");
  }
  DbusNotifier no_bus("Quorlane", "unix:path=" + (dir_.path() / "no-bus").string());
  const auto result = no_bus.notify("t", "b");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("org.freedesktop.DBus.Error.")) << result.error();
}

TEST(NotificationsOnANewBus, AFreshConnectionIsMadeWhenTheBusComesBack) {
  testing::TempDir dir;
  auto first = testing::start_session_bus(dir.path());
  ASSERT_TRUE(first.has_value()) << first.error();
  // The socket alone: a bus started again there has a new guid.
  const std::string socket = first->address.substr(0, first->address.find(','));
  // One notifier spans both buses, so the third call succeeds only if the dead connection is
  // replaced.
  DbusNotifier notifier("Quorlane", socket);
  {
    RecordingServer server(first->address, {});
    ASSERT_TRUE(notifier.notify("one", "").has_value());
  }
  first->daemon.stop();
  // The bus is gone: an error, and the notifier lives on.
  EXPECT_FALSE(notifier.notify("two", "").has_value());

  // The same folder gives the same socket path, which is all the notifier knows.
  auto second = testing::start_session_bus(dir.path());
  ASSERT_TRUE(second.has_value()) << second.error();
  RecordingServer server(second->address, {});
  const auto three = notifier.notify("three", "");
  ASSERT_TRUE(three.has_value()) << three.error();
  // Only "three" arrives: the failed "two" is not sent again later.
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0].summary, "three");
}

// The session's bus as this process would reach it, never started: the
// address given, else the user's bus socket in the runtime folder.
TEST(SessionBus, TheSessionsBusOrNone) {
  testing::TempDir dir;
  // The comma and the space both have to be escaped in a D-Bus address, where a comma separates
  // the keys; they become %2c and %20.
  const std::filesystem::path run = dir.path() / "run, with a space";
  std::filesystem::create_directories(run);
  const std::filesystem::path bare = dir.path() / "bare";
  std::filesystem::create_directories(bare);
  const std::filesystem::path with_file = dir.path() / "file";
  testing::write_text(with_file / "bus", "");
  // The user's bus: a socket named "bus".
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (run / "bus").c_str());
  // Binding creates the socket file. Nothing listens on it, so the lookup has to find the bus
  // without connecting.
  ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string escaped = "unix:path=" + dir.path().string() + "/run%2c%20with%20a%20space/bus";
  struct Case {
    const char* name;
    // Null leaves the variable unset, which is not the same as "": set but empty means no bus,
    // even with a socket in the runtime folder.
    const char* given;    // DBUS_SESSION_BUS_ADDRESS
    std::string runtime;  // XDG_RUNTIME_DIR, "" unset
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"an address given", "unix:path=/run/user/1000/bus", run.string(), "unix:path=/run/user/1000/bus"},
      {"none given, the user's bus", nullptr, run.string(), escaped},
      {"given empty", "", run.string(), std::nullopt},
      {"given as disabled", "disabled:", run.string(), std::nullopt},
      {"no bus in the runtime folder", nullptr, bare.string(), std::nullopt},
      {"a file named bus", nullptr, with_file.string(), std::nullopt},
      {"a relative runtime folder", nullptr, "run", std::nullopt},
      {"no runtime folder", nullptr, "", std::nullopt},
  };
  for (const Case& c : cases) {
    // Both variables are set anew for each row, so the "disabled:" written further down does not
    // decide the next one.
    const quorlane::testing::ScopedEnv given("DBUS_SESSION_BUS_ADDRESS", c.given);
    const quorlane::testing::ScopedEnv runtime("XDG_RUNTIME_DIR",
                                               c.runtime.empty() ? nullptr : c.runtime.c_str());
    // Asked before never_start_a_session_bus(), which may change the variable that this reads.
    EXPECT_EQ(session_bus_address(), c.found) << c.name;
    never_start_a_session_bus();
    const char* now = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (c.found) {
      // Null is turned into "unset" on both sides, so the row that finds the user's bus also
      // checks that the variable was not filled in.
      EXPECT_EQ(now == nullptr ? std::string("unset") : std::string(now),
                c.given == nullptr ? "unset" : c.given)
          << c.name << ": a session's bus is left as it is";
    } else {
      EXPECT_STREQ(now, "disabled:") << c.name;
    }
  }
  ::close(socket);
}

// Without a session bus, on a display through which libdbus would start
// one of its own: the notification fails with its text, and nothing is
// started (a bus daemon would run on with this HOME, and write there).
TEST(NotificationsWithoutABus, FailWithTheirTextAndStartNone) {
  auto server = testing::start_x_server();
  ASSERT_TRUE(server.has_value()) << server.error();
  testing::TempDir home;
  // libdbus starts a bus of its own only with a display to tie it to; without this the test would
  // pass for the wrong reason.
  const quorlane::testing::ScopedEnv display("DISPLAY", server->display.c_str());
  const quorlane::testing::ScopedEnv unset("DBUS_SESSION_BUS_ADDRESS", nullptr);
  const quorlane::testing::ScopedEnv user_home("HOME", home.path().c_str());
  const quorlane::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", home.path().c_str());
  // No address is passed, so the notifier has to look for the session's bus itself.
  DbusNotifier notifier("Quorlane");
  EXPECT_EQ(notifier.notify("t", "b"), std::unexpected(std::string("no session bus")));
  EXPECT_EQ(quorlane::testing::processes_using(home.path()), std::vector<pid_t>{});
  // A bus started through the display would leave its session record in this folder.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".dbus"));
}

}  // namespace
}  // namespace quorlane::platform::linux_backend
