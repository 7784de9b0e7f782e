// The adb client's parsing and quoting, and the mobile_app_ commands over a
// fake adb.
#include <gtest/gtest.h>

#include "mobile/adb/adb_client.hpp"
#include "mobile/commands/app_commands.hpp"
#include "mobile/host/start.hpp"
#include "mobile_fixture.hpp"
#include "support/poison.hpp"

namespace quorlane::mobile {
namespace {

using testing::AdbReply;
using testing::HostFixture;
using Strings = std::vector<std::string>;

TEST(AdbOutput, DeviceListsNameTheEmulatorOnlyWhenItIsADevice) {
  struct Case {
    const char* output;
    bool listed;
  };
  for (const Case& c : {
           Case{"List of devices attached\n127.0.0.1:5555\tdevice\n\n", true},
           Case{"List of devices attached\r\n  127.0.0.1:5555   device  \r\n", true},
           Case{"List of devices attached\n", false},
           Case{"127.0.0.1:5555\tdevice\n", false},  // the first line is the header, whatever it holds
           Case{"List of devices attached\n127.0.0.1:5555\toffline\n", false},
           Case{"List of devices attached\n127.0.0.1:5555\tunauthorized\n", false},
           Case{"List of devices attached\n127.0.0.1:5555\tDevice\n", false},
           Case{"List of devices attached\nemulator-5554\tdevice\n127.0.0.1:55555\tdevice\n", false},
           Case{"List of devices attached\nemulator-5554\tdevice\n127.0.0.1:5555\tdevice", true},
       }) {
    EXPECT_EQ(device_listed(c.output, "127.0.0.1:5555"), c.listed) << c.output;
  }
}

// Both parsers work on text from a device and pass over lines they do not recognise instead of
// failing.
TEST(AdbOutput, PackagesAndTheForegroundApp) {
  // The prefix must stand at the very start of a line, so the indented entry is dropped. Trailing
  // blanks and carriage returns are cut. A bare "package:" gives an empty name and a repeated
  // package is kept twice: the parser neither filters nor sorts.
  EXPECT_EQ(
      packages_from_listing("package:com.a.b\r\npackage:\n package:com.skipped\npackage:com.a.b  \nnoise\n"),
      (Strings{"com.a.b", "", "com.a.b"}));
  EXPECT_TRUE(packages_from_listing("").empty());
  // The package is the fourth word of the line up to its slash: after "mResumedActivity:",
  // "ActivityRecord{9" and "u0" comes "com.example.game/.Main". The first line has only two words,
  // so the search goes on to the next.
  EXPECT_EQ(
      foreground_from_listing("  mResumedActivity: ActivityRecord{1}\n"
                              "    mResumedActivity: ActivityRecord{9 u0 com.example.game/.Main t12}\n"),
      std::optional<std::string>("com.example.game"))
      << "a line with fewer than four tokens is passed over";
  // Without a slash the whole fourth word is the package. With nothing before the slash the result
  // is an empty string, which differs from the nullopt of a text that has no such line.
  EXPECT_EQ(foreground_from_listing("ResumedActivity: a b com.whole\n"),
            std::optional<std::string>("com.whole"));
  EXPECT_EQ(foreground_from_listing("ResumedActivity: a b /x\n"), std::optional<std::string>(""));
  EXPECT_EQ(foreground_from_listing("nothing resumed here\n"), std::nullopt);
  // Inside single quotes a shell gives no character a meaning but the quote itself. That one is
  // written by closing the quotes, adding an escaped quote and opening them again, so the
  // semicolon stays plain text.
  EXPECT_EQ(shell_quote("it's; rm -rf /"), R"('it'\''s; rm -rf /')");
}

TEST(AdbRuns, ExitCodesDecideBetweenOutputAndErrorText) {
  // The fake picks its reply by the first argument, so each run below names the behaviour it
  // wants.
  platform::fake::FakeChildRunner runner;
  // Of the two time limits, run_adb goes by the first here, as the 60000 ms in the error of "slow"
  // shows.
  const AdbTool adb{"/opt/adb", &runner, 15999, std::chrono::milliseconds(60'000),
                    std::chrono::milliseconds(600'000)};
  runner.on_run([](const platform::ChildSpec& spec) -> std::expected<platform::ChildOutput, std::string> {
    if (spec.args.at(0) == "missing")
      return std::unexpected(std::string("No such file or directory (os error 2)"));
    if (spec.args.at(0) == "slow") return platform::ChildOutput{{}, "", "", true};
    using Kind = platform::ExitStatus::Kind;
    const std::string& how = spec.args.at(0);
    // Both streams hold nothing but white space, so there is no text to report and the message
    // falls back to the exit code.
    if (how == "quiet") return platform::ChildOutput{{Kind::exited, 1}, " \n", "\n", false};
    if (how == "killed") return platform::ChildOutput{{Kind::signaled, 9}, "", "", false};
    // adb install reports its failures on standard output.
    if (how == "install") return platform::ChildOutput{{Kind::exited, 1}, "Failure [X]\n", "", false};
    // A device's text comes through the echo: no control character raw, at
    // most 512 characters of it.
    if (how == "hostile") {
      return platform::ChildOutput{
          {Kind::exited, 1}, "", "\x1b[2J\xe2\x80\xaeX\n" + std::string(1 << 20, 'e') + "\n", false};
    }
    // The same two streams are returned for success and for failure, so the exit code alone
    // decides which of them the caller gets.
    const int code = how == "fail" ? 1 : 0;
    return platform::ChildOutput{{Kind::exited, code}, "out\xff", "err text\n", false};
  });
  // On success the standard output is returned and the error stream is ignored. The byte 0xff is
  // not valid UTF-8 and becomes U+FFFD, so the result can be put into JSON.
  EXPECT_EQ(run_adb(adb, {"ok"}), std::string("out\xef\xbf\xbd"));
  // On failure the error stream comes first, with its line end cut. Standard output is used when
  // the error stream is empty, as for "install".
  EXPECT_EQ(run_adb(adb, {"fail"}), std::unexpected(std::string("err text")));
  EXPECT_EQ(run_adb(adb, {"install"}), std::unexpected(std::string("Failure [X]")));
  EXPECT_EQ(run_adb(adb, {"quiet"}), std::unexpected(std::string("adb exited with code 1")));
  EXPECT_EQ(run_adb(adb, {"killed"}), std::unexpected(std::string("adb ended by signal 9")));
  // The limit counts characters before they are escaped. Escape, "[2J", the direction mark, X and
  // the line end make 7, and 7 + 505 = 512; an ellipsis marks the cut. The escapes make the final
  // text longer than that.
  EXPECT_EQ(run_adb(adb, {"hostile"}),
            std::unexpected("\\u{1b}[2J\\u{202e}X\\n" + std::string(505, 'e') + "\xe2\x80\xa6"));
  EXPECT_EQ(run_adb(adb, {"missing"}),
            std::unexpected(std::string("adb spawn: No such file or directory (os error 2)")));
  EXPECT_EQ(run_adb(adb, {"slow"}), std::unexpected(std::string("adb timed out after 60000 ms")));
  // The first recorded run stands for them all. The server's port goes to adb through the
  // environment and not as an argument.
  const auto spec = runner.runs().at(0);
  EXPECT_EQ(spec.program, "/opt/adb");
  EXPECT_FALSE(spec.input.has_value()) << "standard input on the null device";
  EXPECT_EQ(spec.env,
            (std::vector<std::pair<std::string, std::string>>{{"ANDROID_ADB_SERVER_PORT", "15999"}}));
}

// Each test starts with the components installed and a device that will boot, but with no host
// built and nothing launched; a test that needs the emulator calls running().
class AppCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    f.install_components();
    f.device_boots();
  }
  MobileHost& running() {
    MobileHost& host = f.build();
    // The commands take the emulator's serial from the state a launch leaves, so the launch has to
    // come first. EXPECT is used because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(launch_runtime_vm(host, {"balanced", 4096, 4, "host-vulkan"}).has_value());
    return host;
  }
  // Takes the newest recorded run, so at least one adb run must have happened before it is called.
  Strings last_adb_args() { return f.adb_runs().back(); }
  HostFixture f;
};

TEST_F(AppCommands, NeedAdbAndARecordedSerial) {
  // Built but not launched: adb is there, while no serial has been recorded.
  MobileHost& host = f.build();
  const std::string not_running = "runtime not running";
  EXPECT_EQ(mobile_app_list_packages(host).error(), not_running);
  EXPECT_EQ(mobile_app_install(host, {"com.a.b", std::nullopt}).error(), not_running)
      << "before the request is read";
  EXPECT_EQ(mobile_app_uninstall(host, "com.a.b").error(), not_running);
  EXPECT_EQ(mobile_app_launch(host, "com.a.b").error(), not_running);
  EXPECT_EQ(mobile_app_stop(host, "com.a.b").error(), not_running);
  // The foreground query has no error to give, so "not running" reads the same as "no app in
  // front".
  EXPECT_EQ(mobile_app_foreground(host), std::nullopt);
  EXPECT_TRUE(f.adb_runs().empty());

  // This second fixture skips the installation. It is not running either, so its error shows that
  // a missing adb is noticed before a missing serial.
  HostFixture bare;
  MobileHost& no_adb = bare.build();
  EXPECT_EQ(mobile_app_stop(no_adb, "com.a.b").error(), "device-bridge missing");
  // A state whose lock is poisoned is treated as one without a serial, not as a crash.
  quorlane::testing::poison(host.state);
  EXPECT_EQ(mobile_app_stop(host, "com.a.b").error(), not_running);
}

TEST_F(AppCommands, AddressTheEmulatorsSerialWithTheirArguments) {
  MobileHost& host = running();
  // A reply is chosen by how the joined command line begins. The words after "shell" are already
  // quoted at that point, so the key has to carry the quotes too.
  f.on_adb("-s 127.0.0.1:5555 shell 'pm'", {0, "package:com.example.game\r\npackage:com.other\r\n", ""});
  const auto listed = mobile_app_list_packages(host);
  ASSERT_TRUE(listed.has_value());
  // The listing gives package names and nothing else, so the name serves as both id and title.
  EXPECT_EQ(
      wire::to_json(*listed),
      R"([{"providerGameId":"com.example.game","title":"com.example.game","platform":"android","installState":"installed"},)"
      R"({"providerGameId":"com.other","title":"com.other","platform":"android","installState":"installed"}])");
  // adb joins the words after "shell" into one line for the device's shell, which is why each is
  // quoted. Arguments to adb itself, such as the path with a blank below, reach it as separate
  // words and stay unquoted.
  EXPECT_EQ(last_adb_args(),
            (Strings{"-s", "127.0.0.1:5555", "shell", "'pm'", "'list'", "'packages'", "'-3'"}));

  // Only the path of the request is used. "ignored" would not pass as a package name, yet the
  // install goes through.
  ASSERT_TRUE(mobile_app_install(host, {"ignored", "/home/me/My Game.apk"}).has_value());
  EXPECT_EQ(last_adb_args(),
            (Strings{"-s", "127.0.0.1:5555", "install", "-r", "-g", "/home/me/My Game.apk"}));
  ASSERT_TRUE(mobile_app_uninstall(host, "com.example.game").has_value());
  EXPECT_EQ(last_adb_args(), (Strings{"-s", "127.0.0.1:5555", "uninstall", "com.example.game"}));
  ASSERT_TRUE(mobile_app_stop(host, "com.example.game").has_value());
  EXPECT_EQ(last_adb_args(),
            (Strings{"-s", "127.0.0.1:5555", "shell", "'am'", "'force-stop'", "'com.example.game'"}));

  // The wall clock is fixed before the launch, so startedAt is exactly these 5000 ms.
  f.clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(5'000)));
  const auto launched = mobile_app_launch(host, "com.example.game");
  ASSERT_TRUE(launched.has_value());
  EXPECT_EQ(wire::to_json(*launched), R"({"pid":null,"startedAt":5000})");
  // The app is started by one launcher event from monkey, which needs the package alone and not
  // the name of its activity.
  EXPECT_EQ(last_adb_args(),
            (Strings{"-s", "127.0.0.1:5555", "shell", "'monkey'", "'-p'", "'com.example.game'", "'-c'",
                     "'android.intent.category.LAUNCHER'", "'1'"}));

  f.on_adb("-s 127.0.0.1:5555 shell 'dumpsys'",
           {0, "  mResumedActivity: ActivityRecord{9 u0 com.example.game/.Main}\n", ""});
  EXPECT_EQ(mobile_app_foreground(host), std::optional<std::string>("com.example.game"));
  // The new reply takes the place of the one above for the same command. A failed query gives no
  // app, and its error text is dropped.
  f.on_adb("-s 127.0.0.1:5555 shell 'dumpsys'", {1, "", "error: closed"});
  EXPECT_EQ(mobile_app_foreground(host), std::nullopt);

  f.on_adb("-s 127.0.0.1:5555 uninstall", {1, "", "Failure [DELETE_FAILED_INTERNAL_ERROR]\n"});
  EXPECT_EQ(mobile_app_uninstall(host, "com.example.game").error(), "Failure [DELETE_FAILED_INTERNAL_ERROR]");
}

TEST_F(AppCommands, RefuseNamesAndPathsThatAdbWouldMisread) {
  MobileHost& host = running();
  // Launching the runtime may already have used adb, so the final check compares with this count
  // and not with zero.
  const std::size_t before = f.adb_runs().size();
  // A name needs at least two parts joined by dots, each starting with a letter and going on with
  // letters, digits or underscores. "com.1a" fails on its digit. "-rf" matters for uninstall,
  // which hands the name to adb unquoted, where it would read as an option.
  for (const char* name :
       {"com", "com.", ".com.a", "com..a", "com.1a", "-rf", "com.a;reboot", "com.a b", "", "com.a/b"}) {
    EXPECT_TRUE(mobile_app_stop(host, name).error().starts_with("invalid package name")) << name;
    EXPECT_TRUE(mobile_app_launch(host, name).error().starts_with("invalid package name")) << name;
    EXPECT_TRUE(mobile_app_uninstall(host, name).error().starts_with("invalid package name")) << name;
  }
  for (const char* name : {"com.a", "A.b_c.D9", "com.example.game_2"})
    EXPECT_TRUE(android_package_name(name)) << name;
  // A path that names no file of this machine counts as none.
  for (const std::optional<std::string>& path :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("game.apk"),
        std::optional<std::string>("./game.apk"), std::optional<std::string>("--user=0")}) {
    EXPECT_EQ(mobile_app_install(host, {"com.a", path}).error(), "apk-path-required")
        << path.value_or("none");
  }
  EXPECT_EQ(f.adb_runs().size(), before) << "nothing reached adb";
}

}  // namespace
}  // namespace quorlane::mobile
