// The page -> host -> page round trip of a command that does nothing
// (`providers_extract_icon`: two texts decoded, null answered) in a real web
// view, through the shim, the key check, the real permission check and the
// dispatcher, against a bare QWebChannel object whose slot returns its
// argument, called by the channel's own client from a second web view with
// the same arguments written as JSON text:
//   ipc_sequential  1,000 calls one after another, each awaited before the
//                   next is made
//   ipc_concurrent  10,000 calls made at once, then awaited together
// A round is one batch, timed here from handing the page its script to the
// page's report that the batch is done (it sets its title); the page's own
// clock, which steps by 0.1 ms, times nothing. The data folder goes once
// the web engine has shut down with the application object.

#include <fmt/format.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QObject>
#include <QTimer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "context/web_assets.hpp"
#include "framework/web_fixture.hpp"
#include "main/app_setup.hpp"

namespace {

using namespace quorlane;

constexpr int kSequentialCalls = 1000;
constexpr int kConcurrentCalls = 10000;

const char kPage[] = "<!doctype html><html><head><title>bench</title></head><body>bench</body></html>";

std::filesystem::path g_data_dir;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "ipc_roundtrip_bench: {}\n", what);
  std::error_code ignored;
  std::filesystem::remove_all(g_data_dir, ignored);
  std::exit(1);
}

// The bare side's object: one slot that returns its argument.
class Echo : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE QString echo(const QString& text) { return text; }
};

// Answers what `script` evaluates to, as JSON text.
std::string page_eval(QWebEnginePage& page, const std::string& script) {
  std::string out = "<timeout>";
  bool done = false;
  page.runJavaScript(QString::fromStdString("JSON.stringify((function(){ return " + script + "; })())"),
                     QWebEngineScript::MainWorld, [&](const QVariant& v) {
                       out = v.toString().toStdString();
                       done = true;
                     });
  testing::wait_until([&] { return done; });
  return out;
}

// Runs one batch: `body` is the inside of an async function that makes
// the calls. Returns when the page reports the batch done; a failed call
// ends the benchmark.
class Batch {
 public:
  Batch(QWebEnginePage& page, std::string name, std::string body)
      : page_(page), name_(QString::fromStdString(name)), body_(std::move(body)) {}

  void operator()() {
    const QString done = QStringLiteral("%1 done %2").arg(name_).arg(++round_);
    QEventLoop loop;
    QString seen;
    const auto watch = QObject::connect(&page_, &QWebEnginePage::titleChanged, &loop, [&](const QString& title) {
      if (title == done || title.startsWith(QStringLiteral("failed"))) {
        seen = title;
        loop.quit();
      }
    });
    QTimer::singleShot(std::chrono::minutes(2), &loop, &QEventLoop::quit);
    page_.runJavaScript(QString::fromStdString("(async () => { try { " + body_ + " document.title = '") + done +
                            QStringLiteral("'; } catch (e) { document.title = 'failed ' + String(e); } })(), 0"),
                        QWebEngineScript::MainWorld);
    loop.exec();
    QObject::disconnect(watch);
    if (seen != done) fail("a batch did not finish: " + (seen.isEmpty() ? std::string("timeout") : seen.toStdString()));
  }

 private:
  QWebEnginePage& page_;
  QString name_;
  std::string body_;
  int round_ = 0;
};

std::string sequential(const std::string& call) {
  return "for (let i = 0; i < " + std::to_string(kSequentialCalls) + "; ++i) await " + call + ";";
}

std::string concurrent(const std::string& call) {
  return "const all = []; for (let i = 0; i < " + std::to_string(kConcurrentCalls) + "; ++i) all.push(" + call +
         "); await Promise.all(all);";
}

const std::string kArgs = "{kind: 'exe', path: 'C:\\\\a.exe'}";
const std::string kMeasuredCall = "__QUORLANE__.core.invoke('providers_extract_icon', " + kArgs + ")";
const std::string kBareCall = "new Promise(r => window.__echo.echo(JSON.stringify(" + kArgs + "), r))";

int run(int argc, char** argv, const std::filesystem::path& data_dir) {
  framework::Builder builder;
  main_app::manage_host_states(builder);
  main_app::register_handlers(builder);
  auto ctx = std::make_shared<const context::AppContext>(context::build_app_context(context::web_assets()));
  auto config = main_app::framework_config(ctx);
  config.data_dir = data_dir;
  config.windows.clear();
  config.local_pages = [](std::string_view, std::uint64_t) -> std::optional<framework::LocalResponse> {
    return framework::LocalResponse{framework::Bytes(std::begin(kPage), std::end(kPage) - 1), "text/html", std::nullopt};
  };
  auto built = builder.build(std::move(config));
  if (!built || !built->app) fail("the application did not build");
  framework::WindowConfig window;
  window.label = "main";
  window.url = "bench.html";
  auto created = built->app->handle().create_window(window);
  if (!created || !testing::wait_for_page(**created, "quorlane://localhost/bench.html")) fail("the page did not load");
  QWebEnginePage& measured_page = *(*created)->web_view().page();

  // The bare side: its own profile and page, the channel's client and the
  // echo object, in a view of the same size.
  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!channel_js.open(QIODevice::ReadOnly)) fail("the web channel script is missing");
  auto bare_profile = std::make_unique<QWebEngineProfile>();
  auto bare_view = std::make_unique<QWebEngineView>();
  auto* bare_page = new QWebEnginePage(bare_profile.get(), bare_view.get());
  Echo echo;
  QWebChannel bare_channel;
  bare_channel.registerObject(QStringLiteral("echo"), &echo);
  bare_page->setWebChannel(&bare_channel, QWebEngineScript::MainWorld);
  QWebEngineScript client;
  client.setSourceCode(QString::fromUtf8(channel_js.readAll()) +
                       QStringLiteral("\nnew QWebChannel(qt.webChannelTransport, (ch) => { window.__echo = ch.objects.echo; });"));
  client.setInjectionPoint(QWebEngineScript::DocumentCreation);
  client.setWorldId(QWebEngineScript::MainWorld);
  bare_page->scripts().insert(client);
  bare_view->setPage(bare_page);
  bare_view->resize(window.width, window.height);
  bare_view->show();
  bare_page->setHtml(QString::fromUtf8(kPage));
  if (!testing::wait_until([&] { return page_eval(*bare_page, "typeof window.__echo === 'object'") == "true"; })) {
    fail("the bare page did not load");
  }

  const auto comparison = [&](std::string name, double target, int rounds, int calls,
                              std::string (*batch)(const std::string&)) {
    bench::Comparison c;
    c.name = std::move(name);
    c.target = target;
    c.rounds = rounds;
    c.warmup = 2;
    c.item = "call";
    c.items_per_round = calls;
    c.measured = Batch(measured_page, c.name, batch(kMeasuredCall));
    c.baseline = Batch(*bare_page, c.name, batch(kBareCall));
    return c;
  };
  // A sequential round waits on every hop between the processes, so a busy
  // machine shakes it more: it gets more rounds.
  const auto seq = comparison("ipc_sequential", 1.15, 25, kSequentialCalls, sequential);
  const auto conc = comparison("ipc_concurrent", 1.3, 15, kConcurrentCalls, concurrent);

  const int code = bench::run(argc, argv, {seq, conc});
  bare_view.reset();
  bare_profile.reset();
  built->app.reset();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  g_data_dir = std::filesystem::temp_directory_path() / ("quorlane-bench-" + std::to_string(::getpid()));
  QApplication* app = &testing::test_application();
  const int code = run(argc, argv, g_data_dir);
  delete app;  // the web engine shuts down with it, and with it the last writer of the data folder
  std::error_code ignored;
  std::filesystem::remove_all(g_data_dir, ignored);
  return code;
}

#include "ipc_roundtrip_bench.moc"
