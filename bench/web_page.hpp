#pragma once
// The two sides of the benchmarks that weigh the bridge in real web views:
// the measured one, the program's host states and commands behind a
// window `main` on a page of the local origin, and the bare one, a
// QWebChannel with one object of the benchmark's and the channel's own
// client, in a view of its own profile and of the same size.

#include <QEventLoop>
#include <QFile>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "context/web_assets.hpp"
#include "framework/web_fixture.hpp"
#include "main/startup.hpp"

namespace quorlane::bench {

inline constexpr char kBenchPage[] =
    "<!doctype html><html><head><title>bench</title></head><body>bench</body></html>";

// Answers what `script` evaluates to, as JSON text.
inline std::string page_eval(QWebEnginePage& page, const std::string& script) {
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

// One round of a page: `body` is the inside of an async function (its
// work), `epilogue` what runs after it within the round. It returns when the page reports the round done (it
// sets its title); a round that fails or outlasts `bound` goes to `failed`.
class PageBatch {
 public:
  PageBatch(QWebEnginePage& page, std::string name, std::string body,
            std::function<void(const std::string&)> failed, std::string epilogue = "",
            std::chrono::minutes bound = std::chrono::minutes(2))
      : page_(page),
        name_(QString::fromStdString(name)),
        body_(std::move(body)),
        epilogue_(std::move(epilogue)),
        failed_(std::move(failed)),
        bound_(bound) {}

  void operator()() {
    const QString done = QStringLiteral("%1 done %2").arg(name_).arg(++round_);
    QEventLoop loop;
    QString seen;
    const auto watch =
        QObject::connect(&page_, &QWebEnginePage::titleChanged, &loop, [&](const QString& title) {
          if (title == done || title.startsWith(QStringLiteral("failed"))) {
            seen = title;
            loop.quit();
          }
        });
    QTimer::singleShot(bound_, &loop, &QEventLoop::quit);
    page_.runJavaScript(
        QString::fromStdString("(async () => { try { { " + body_ + " } " + epilogue_ +
                               " document.title = '") +
            done + QStringLiteral("'; } catch (e) { document.title = 'failed ' + String(e); } })(), 0"),
        QWebEngineScript::MainWorld);
    loop.exec();
    QObject::disconnect(watch);
    if (seen != done)
      failed_("a round did not finish: " + (seen.isEmpty() ? std::string("timeout") : seen.toStdString()));
  }

 private:
  QWebEnginePage& page_;
  QString name_;
  std::string body_;
  std::string epilogue_;
  std::function<void(const std::string&)> failed_;
  std::chrono::minutes bound_;
  int round_ = 0;
};

// The program's application over `data_dir`, with its window `main` on
// quorlane://localhost/bench.html; none when it did not come up.
struct MeasuredHost {
  std::unique_ptr<framework::App> app;
  QWebEnginePage* page = nullptr;
  framework::WindowConfig window;
};

inline std::optional<MeasuredHost> measured_host(const std::filesystem::path& data_dir) {
  framework::Builder builder;
  main_app::manage_host_states(builder);
  main_app::register_handlers(builder);
  auto ctx = std::make_shared<const context::AppContext>(context::build_app_context(context::web_assets()));
  auto config = main_app::framework_config(ctx);
  config.data_dir = data_dir;
  config.windows.clear();
  config.local_pages = [](std::string_view, std::uint64_t) -> std::optional<framework::LocalResponse> {
    return framework::LocalResponse{framework::Bytes(std::begin(kBenchPage), std::end(kBenchPage) - 1),
                                    "text/html", std::nullopt};
  };
  auto built = builder.build(std::move(config));
  if (!built || !built->app) return std::nullopt;
  MeasuredHost host;
  host.app = std::move(built->app);
  host.window.label = "main";
  host.window.url = "bench.html";
  auto created = host.app->handle().create_window(host.window);
  if (!created || !testing::wait_for_page(**created, "quorlane://localhost/bench.html")) return std::nullopt;
  host.page = (*created)->web_view().page();
  return host;
}

// The bare side: `object` published as window.__<name> once the channel is
// up. Gone with the object, before the QApplication.
class BarePage {
 public:
  BarePage(QObject& object, const QString& name, const framework::WindowConfig& like)
      : profile_(std::make_unique<QWebEngineProfile>()), view_(std::make_unique<QWebEngineView>()) {
    QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!channel_js.open(QIODevice::ReadOnly)) return;
    page_ = new QWebEnginePage(profile_.get(), view_.get());
    channel_.registerObject(name, &object);
    page_->setWebChannel(&channel_, QWebEngineScript::MainWorld);
    QWebEngineScript client;
    client.setSourceCode(
        QString::fromUtf8(channel_js.readAll()) +
        QStringLiteral("\nnew QWebChannel(qt.webChannelTransport, (ch) => { window.__%1 = ch.objects.%1; });")
            .arg(name));
    client.setInjectionPoint(QWebEngineScript::DocumentCreation);
    client.setWorldId(QWebEngineScript::MainWorld);
    page_->scripts().insert(client);
    view_->setPage(page_);
    view_->resize(like.width, like.height);
    view_->show();
    page_->setHtml(QString::fromUtf8(kBenchPage));
    ready_ = testing::wait_until([&] {
      return page_eval(*page_, "typeof window.__" + name.toStdString() + " === 'object'") == "true";
    });
  }
  ~BarePage() {
    view_.reset();
    profile_.reset();
  }
  BarePage(const BarePage&) = delete;
  BarePage& operator=(const BarePage&) = delete;

  // The page, once its object is there; none otherwise.
  [[nodiscard]] QWebEnginePage* page() const { return ready_ ? page_ : nullptr; }

 private:
  std::unique_ptr<QWebEngineProfile> profile_;
  std::unique_ptr<QWebEngineView> view_;
  QWebChannel channel_;
  QWebEnginePage* page_ = nullptr;
  bool ready_ = false;
};

}  // namespace quorlane::bench
