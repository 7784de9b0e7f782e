// Start-up: the context thread, the managed states and the framework's
// configuration taken from the real context.

#include <gtest/gtest.h>
#include <pthread.h>

#include <QCoreApplication>
#include <QImage>
#include <QJsonObject>
#include <QWebChannel>
#include <QWebChannelAbstractTransport>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "context/web_assets.hpp"
#include "detection/detection_state.hpp"
#include "main/host_services.hpp"
#include "main/startup.hpp"
#include "platform/fake/recording_sinks.hpp"
#include "platform/linux/xdg_autostart.hpp"
#include "platform/utf8.hpp"
#include "platform/whole_file.hpp"
#include "state/app_state.hpp"
#include "support/scoped_env.hpp"

namespace quorlane::main_app {
namespace {

// A file that can't be read gives an empty string, so a missing file shows up as a failed
// expectation on its text; the limit of UINT64_MAX leaves the size open.
std::string read_all(const std::filesystem::path& path) {
  return platform::read_whole_file(path, UINT64_MAX).value_or("");
}

// The stack size and the name are read inside the build function, because only there does
// pthread_self() mean the context thread. They are captured by reference and checked after the
// call has handed back the result.
TEST(ContextThread, BuildsOnANamedThreadWithAnEightMegabyteStack) {
  std::size_t stack = 0;
  char name[32] = {};
  auto built = build_context_on_thread([&] {
    pthread_attr_t attr;
    // Fills attr with the attributes the running thread really has, not the defaults for new ones;
    // attr then has to be destroyed, as below.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
    return context::build_app_context(context::web_assets());
  });
  ASSERT_TRUE(built.has_value()) << built.error();
  // A lower bound, since the system may give a thread more stack than was asked for.
  EXPECT_GE(stack, kContextStackBytes);
  EXPECT_STREQ(name, "quorlane-ctx");
  EXPECT_EQ(built->config.identifier, "com.quorlane.pc");
}

// An exception from the build function must come back as an error with its what() text after a
// fixed prefix, not escape from the thread. The lambda spells out its return type because a body
// that only throws would be deduced as void.
TEST(ContextThread, AContextThatFailsStopsTheStartWithItsText) {
  auto built =
      build_context_on_thread([]() -> context::AppContext { throw std::logic_error("bad pattern"); });
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), "the generated application context panicked during its creation: bad pattern");
}

// EXPECT_EXIT runs the block in a child process, so the exit doesn't end the test run, and matches
// the child's stderr against the pattern. manage_host_states has already registered AppState, so
// the manage call after it is the duplicate. The pattern starts with a time such as 12:34:56.789.
TEST(ManagedStates, ASecondRegistrationOfATypeStopsTheStart) {
  EXPECT_EXIT(
      {
        framework::Builder builder;
        manage_host_states(builder);
        builder.manage<state::AppState>();
      },
      ::testing::ExitedWithCode(kFailureExitCode),
      "^[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} state for type 'quorlane::state::AppState' is already being "
      "managed\n$");
}

// Proves the registration indirectly: if manage_host_states left DetectionState out, the manage
// call here would be its first and the child would not exit with this message.
TEST(ManagedStates, TheDetectionStateIsAmongThem) {
  EXPECT_EXIT(
      {
        framework::Builder builder;
        manage_host_states(builder);
        builder.manage<detection::DetectionState>();
      },
      ::testing::ExitedWithCode(kFailureExitCode),
      "^[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} state for type 'quorlane::detection::DetectionState' is "
      "already being managed\n$");
}

TEST(FrameworkConfig, TheMainWindowOfTheContext) {
  auto ctx = std::make_shared<const context::AppContext>(context::build_app_context(context::web_assets()));
  const auto config = framework_config(ctx);
  // Fatal on a mismatch, because the next line indexes the first window.
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& main = config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "https://" + context::built_in_domains().web + "/");
  EXPECT_EQ(main.title, "Quorlane");
  EXPECT_EQ(main.width, 1280);
  EXPECT_EQ(main.height, 820);
  EXPECT_EQ(main.min_width, 960);
  EXPECT_EQ(main.min_height, 600);
  EXPECT_TRUE(main.resizable);
  EXPECT_EQ(config.identifier, "com.quorlane.pc");
  // The navigation rule is the access table's.
  EXPECT_TRUE(config.origin_granted("https://app." + context::built_in_domains().web + "/x"));
  // The host that is granted over https is refused over http, so the scheme counts as well as the
  // host.
  EXPECT_FALSE(config.origin_granted("http://" + context::built_in_domains().web + "/"));
  EXPECT_FALSE(config.origin_granted("https://example.org/"));
  // Every window's icon is the context's, pixel for pixel, in the form the
  // window system takes.
  const context::WindowIcon& icon = ctx->default_window_icon;
  ASSERT_EQ(config.window_icon.width(), static_cast<int>(icon.width));
  ASSERT_EQ(config.window_icon.height(), static_cast<int>(icon.height));
  EXPECT_EQ(config.window_icon.format(), QImage::Format_ARGB32);
  // The corners, the middle and one point off the diagonal: at (100, 37) a swap of x and y would
  // read a different pixel.
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{100, 37}, std::pair{128, 128}, std::pair{255, 255}}) {
    // Four bytes a pixel, row by row, in the order red, green, blue, alpha. With a width of 256,
    // the point (100, 37) is at (37 * 256 + 100) * 4 = 38288.
    const std::size_t at = (static_cast<std::size_t>(y) * icon.width + static_cast<std::size_t>(x)) * 4;
    EXPECT_EQ(config.window_icon.pixel(x, y),
              qRgba(icon.rgba[at], icon.rgba[at + 1], icon.rgba[at + 2], icon.rgba[at + 3]))
        << x << "," << y;
  }
}

// A channel transport that a test feeds messages to, as a page would.
class PageTransport final : public QWebChannelAbstractTransport {
 public:
  // What the channel sends back is dropped; the test looks only at the log.
  void sendMessage(const QJsonObject&) override {}
  void receive(const QJsonObject& message) { Q_EMIT messageReceived(message, this); }
};

// The toolkit's warning about a malformed channel message carries the
// whole message: in the log it is one line, its outside text cut at the
// echo limit, with controls escaped.
TEST(ToolkitMessages, AMalformedChannelMessageIsLoggedAsOneShortLine) {
  const platform::fake::CapturedLog log;
  // The handler is global to the process, so the previous one is kept and put back before the
  // checks, where later tests need it.
  const QtMessageHandler before = qInstallMessageHandler(log_toolkit_message);
  QWebChannel channel;
  PageTransport page;
  // Connects the channel to the page's messageReceived signal; without this, receive() would reach
  // nobody and nothing would be logged.
  channel.connectTo(&page);
  // 16 MiB with no "type", as a page sent it.
  page.receive(QJsonObject{{"data", QString(16 << 20, QLatin1Char('x'))}});
  qWarning("a short one\nin two lines");
  qInstallMessageHandler(before);

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("JSON message object is missing the type property: "))
      << lines[0].substr(0, 200);
  // Counted in bytes: the 16,777,216 characters of the message must shrink to a few hundred, with
  // the toolkit's own prefix still in front.
  EXPECT_LT(lines[0].size(), 700u);
  EXPECT_TRUE(lines[0].ends_with("xxx\u2026")) << lines[0].substr(lines[0].size() - 40);
  // The line break has become the two characters backslash and n, so one message can't pass for
  // two log lines.
  EXPECT_EQ(lines[1], "a short one\\nin two lines");
}

// The program's launch at login: started with the prefix it reads and
// showing its own icon.
TEST(ProgramAutostart, CarriesTheWinePrefixAndNamesTheInstalledWindowIcon) {
  // A writable array, since mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/quorlane-autostart-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(pattern);
  // Both XDG folders lie under the temporary root, so enable() writes its entry and icon there and
  // not into the user's own folders.
  const testing::ScopedEnv config("XDG_CONFIG_HOME", (root / "config").c_str());
  const testing::ScopedEnv data("XDG_DATA_HOME", (root / "data").c_str());
  const auto program = platform::linux_backend::current_executable();
  ASSERT_TRUE(program);
  const auto entry = root / "config/autostart/com.quorlane.pc.desktop";
  const auto icon = root / "data/icons/hicolor/256x256/apps/com.quorlane.pc.png";
  {
    // A relative prefix is taken from where the program runs now.
    const testing::ScopedEnv prefix("WINEPREFIX", "games/wine");
    ASSERT_TRUE(program_autostart()->enable());
    const std::string text = read_all(entry);
    // The line breaks at both ends make the search match the whole line. Run from /work, it reads
    // Exec=env "WINEPREFIX=/work/games/wine" followed by the quoted program path.
    const std::string exec =
        "\nExec=env \"WINEPREFIX=" + (std::filesystem::current_path() / "games/wine").string() + "\" \"" +
        program->string() + "\"\n";
    EXPECT_NE(text.find(exec), std::string::npos) << text;
    EXPECT_NE(text.find("\nIcon=" + icon.string() + "\n"), std::string::npos) << text;
  }
  // The built-in window icon as a 256x256 PNG.
  const std::string png = read_all(icon);
  // The 24 bytes are the 8 of the PNG signature, 8 for the length and type of the first chunk,
  // then 4 each for width and height.
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Big-endian, so 00 00 01 00 is 256. The length 8 is given because the literal starts with a
  // zero byte, where a plain C string would end.
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\x01\0\0\0\x01\0", 8)) << "width and height";
  {
    const testing::ScopedEnv prefix("WINEPREFIX", nullptr);
    // Enabling again has to rewrite the entry that is already there: with no prefix set, the Exec
    // line holds the program alone, without env.
    ASSERT_TRUE(program_autostart()->enable());
    EXPECT_NE(read_all(entry).find("\nExec=\"" + program->string() + "\"\n"), std::string::npos);
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace quorlane::main_app
