/*
 * Assembles the host inside the test process, with a temporary data directory and test pages
 * placed in front of its own local pages, and lets tests send it commands and wait for the
 * answers. Construction runs from backends to states and handlers, then configuration, application
 * and windows; destruction ends the application before its directory. The free functions work from
 * outside, running X tools and picking ids and numbers out of their text, so DISPLAY must already
 * name the right server. For that, run_tests_on_own_x_server starts the server before the first
 * test.
 */
#include "main/host_app.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineScriptCollection>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "context/web_assets.hpp"
#include "framework/app_core.hpp"
#include "framework/web_fixture.hpp"
#include "main/startup.hpp"
#include "platform/linux/support.hpp"

namespace quorlane::testing {

namespace fs = std::filesystem;

namespace {

const fs::path kTestPages = QUORLANE_SOURCE_DIR "/tests/main/host_pages";

// Answers nullopt both for a path outside /test/ and for a file that cannot be opened, and the
// caller then asks the real pages. "/test/main.html" loses its first six characters and becomes
// main.html under kTestPages.
std::optional<framework::LocalResponse> test_page(std::string_view path) {
  if (!path.starts_with("/test/")) return std::nullopt;
  const fs::path file = kTestPages / std::string(path.substr(6));
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  const std::string body = text.str();
  return framework::LocalResponse{framework::Bytes(body.begin(), body.end()),
                                  file.extension() == ".js" ? "text/javascript" : "text/html", std::nullopt};
}

}  // namespace

HostApp::HostApp(main_app::HostBackends backends, std::vector<framework::WindowConfig> windows) {
  // mkdtemp writes the unique name over the X's in place, so the template has to be a writable
  // string.
  std::string pattern = (fs::temp_directory_path() / "quorlane-host-XXXXXX").string();
  data_dir_ = ::mkdtemp(pattern.data());
  framework::Builder builder;
  main_app::manage_host_states(builder, std::move(backends));
  main_app::register_handlers(builder);
  auto ctx = std::make_shared<const context::AppContext>(context::build_app_context(context::web_assets()));
  framework::AppConfig config = main_app::framework_config(ctx);
  // The configured windows are dropped so that the caller's list alone decides what opens, once
  // app_ exists.
  config.windows.clear();
  config.data_dir = data_dir_;
  // The capture is evaluated before the assignment, so `real` keeps the handler that this lambda
  // replaces.
  config.local_pages = [real = config.local_pages](std::string_view path, std::uint64_t nonce) {
    if (auto page = test_page(path)) return page;
    return real(path, nonce);
  };
  auto built = builder.build(std::move(config));
  if (!built || !built->app) throw std::runtime_error("the host application did not build");
  app_ = std::move(built->app);
  for (const auto& w : windows) {
    auto created = handle().create_window(w);
    if (!created) throw std::runtime_error(created.error());
  }
}

HostApp::~HostApp() {
  // Members are destroyed after this body, so without the reset the application would still be
  // running while its directory is deleted.
  app_.reset();
  std::error_code ec;
  fs::remove_all(data_dir_, ec);
}

framework::AppHandle HostApp::handle() const { return app_->handle(); }

framework::Window* HostApp::window(const std::string& label) const { return handle().get_window(label); }

// Runs in the page's own world and before its scripts, so a replaced setTimeout is the one the
// page calls. Frames inside the page are left alone.
void HostApp::add_page_script(const std::string& source) {
  QWebEngineScript script;
  script.setName(QStringLiteral("test-script"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  script.setSourceCode(QString::fromStdString(source));
  handle().core().profile().scripts()->insert(script);
}

// Keeps the event loop turning until the answer arrives, and gives up after 10 s with the kind
// "none" and an empty value.
HarnessAnswer HostApp::call(const std::string& command, const std::string& json, const std::string& window) {
  struct Slot {
    std::mutex mutex;
    std::optional<framework::Answer> answer;
  };
  // Shared with the responder, so an answer that comes after the timeout still has a slot to write
  // to.
  auto slot = std::make_shared<Slot>();
  framework::IncomingCall in;
  in.name = command;
  in.payload = framework::CallPayload{json, std::nullopt};
  in.window_label = window;
  in.webview_label = window;
  in.origin = framework::CallOrigin{true, "quorlane://localhost/test/main.html"};
  in.responder = std::make_unique<framework::Responder>(command, [slot](framework::Answer answer) {
    std::lock_guard hold(slot->mutex);
    slot->answer = std::move(answer);
  });
  app_->route(std::move(in));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      // The lock must be gone before the loop below runs: the responder may be called from that
      // loop on this thread, and the mutex is not recursive.
      std::lock_guard hold(slot->mutex);
      if (slot->answer) break;
    }
    if (std::chrono::steady_clock::now() > until) return {"none", ""};
    QEventLoop loop;
    QTimer::singleShot(2, &loop, &QEventLoop::quit);
    loop.exec();
  }
  std::lock_guard hold(slot->mutex);
  const framework::Answer& a = *slot->answer;
  return {a.kind == framework::Answer::Kind::Error ? "err" : "ok", a.text};
}

framework::WindowConfig test_main_window(const std::string& label) {
  framework::WindowConfig c;
  c.label = label;
  c.url = "test/main.html";
  c.title = label == "main" ? "Quorlane" : label;
  c.width = 800;
  c.height = 500;
  return c;
}

framework::WindowConfig other_window() {
  framework::WindowConfig c = test_main_window("other");
  c.url = "test/other.html";
  return c;
}

std::string fake_clock_script() {
  // Pages other than the ring and the overlay keep their real timers. advance() moves `now` to
  // each due time before the callback runs, then searches again, so a timer set by a callback can
  // fire in the same call. With a 2000 ms timer, advance(1999) leaves it pending and advance(1)
  // fires it.
  return R"JS(
(() => {
  if (location.pathname !== '/ring.html' && location.pathname !== '/overlay.html') return;
  const timers = new Map();
  let now = 0, next = 1;
  window.setTimeout = (fn, ms = 0, ...args) => {
    const id = next++;
    timers.set(id, { at: now + Math.max(0, Number(ms) || 0), fn, args });
    return id;
  };
  window.clearTimeout = (id) => { timers.delete(id); };
  window.__clock = {
    pending: () => timers.size,
    advance(ms) {
      const until = now + ms;
      for (;;) {
        let due = null;
        for (const [id, t] of timers) if (t.at <= until && (due === null || t.at < due[1].at)) due = [id, t];
        if (due === null) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].fn(...due[1].args);
      }
      now = until;
    },
  };
})();
)JS";
}

// argv[0] is the program and must be present. The exit code is ignored, and a tool still running
// after 10 s is killed and its output so far returned.
std::string x_tool(const std::vector<std::string>& argv) {
  QProcess p;
  QStringList args;
  for (std::size_t i = 1; i < argv.size(); ++i) args << QString::fromStdString(argv[i]);
  p.start(QString::fromStdString(argv[0]), args);
  if (!p.waitForFinished(10000)) {
    p.kill();
    p.waitForFinished();
  }
  return p.readAllStandardOutput().toStdString();
}

int run_tests_on_own_x_server(int argc, char** argv, const std::string& screen) {
  ::testing::InitGoogleTest(&argc, argv);
  auto server = platform::testing::start_x_server(screen, true);
  if (!server) {
    std::fprintf(stderr, "cannot start the test's X server: %s\n", server.error().c_str());
    return 1;
  }
  ::setenv("DISPLAY", server->display.c_str(), 1);
  return RUN_ALL_TESTS();
}

std::string docked_tray_icon() {
  const std::string tree = x_tool({"xwininfo", "-root", "-tree"});
  const auto panel = tree.find("\"panel\": (\"panel\" \"trayer\")");
  if (panel == std::string::npos) return "";
  // Searching from the panel's position skips a window of the same name listed earlier in the
  // tree.
  const auto name = tree.find("\"com.quorlane.pc\"", panel);
  if (name == std::string::npos) return "";
  // The id stands before the name on the same line, hence the step back to the line's start.
  const auto line = tree.rfind('\n', name);
  const std::string text = tree.substr(line + 1, name - line - 1);
  const auto id = text.find("0x");
  return id == std::string::npos ? "" : text.substr(id, text.find(' ', id) - id);
}

// Detects the menu by counting the program's visible windows, one id per output line, before and
// after the click.
bool open_tray_menu(std::int64_t pid, const std::function<void()>& meanwhile) {
  using namespace std::chrono_literals;
  const auto mapped = [&] {
    return x_tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid), "--class", "."});
  };
  const auto count_lines = [](const std::string& text) { return std::ranges::count(text, '\n'); };
  std::string icon;
  if (!wait_until([&] { return !(icon = docked_tray_icon()).empty(); }, 30s)) return false;
  // A menu left open from before goes first.
  (void)x_tool({"xdotool", "key", "Escape"});
  // Counted after Escape, since an old menu in this number would hide the arrival of the new one.
  const auto before = count_lines(mapped());
  (void)x_tool({"xdotool", "mousemove", "--window", icon, "5", "5", "click", "3"});
  return wait_until(
      [&] {
        if (meanwhile) meanwhile();
        return count_lines(mapped()) > before;
      },
      5s);
}

// The label is used as a regular expression, unescaped. "Width:" finds 800 in "Width: 800", and a
// minus sign is accepted for positions off the screen.
long number_after(const std::string& text, const std::string& label) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(label + R"(\s*(-?\d+))"))) return -99999;
  return std::stol(match[1]);
}

}  // namespace quorlane::testing
