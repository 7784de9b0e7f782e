// A clip library of 50,000 records (a clips.json of about 18 MB) through the
// real bridge: a real web view on a page of the local origin, the shim, the
// key and permission checks, the dispatcher, the answer's way back to the
// page; against the bare channel in the same run.
//   list_local_clips_50k_page    a round: the list asked for by the page
//                                until its value is there (an array of
//                                50,000 clips), against a bare QWebChannel
//                                object whose slot returns the very text of
//                                that answer, parsed by its page. Target 1.3.
//   core_status_during_big_list  the 99th percentile of 1,000
//                                quorlane_core_status answers (each timed
//                                from the moment the call is put on the
//                                event loop to the moment the loop takes its
//                                answer; one every 2 ms, each once the one
//                                before has been answered, the loop asleep
//                                in between) while the page lists the
//                                library again and again, against the same
//                                calls while the page is idle. Target 1.5.
// A round of the page ends when the page sets its title; the page's own
// clock, which steps by 0.1 ms, times nothing.

#include <fmt/format.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWebEnginePage>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "framework/app_core.hpp"
#include "framework/web_fixture.hpp"
#include "media/clip_library.hpp"
#include "support/library_records.hpp"
#include "web_page.hpp"
#include "wire/command_args.hpp"

namespace {

using namespace quorlane;
namespace fs = std::filesystem;

constexpr std::size_t kClips = 50'000;
constexpr int kStatusCalls = 1000;
constexpr std::chrono::milliseconds kStatusPace{2};

fs::path g_data_dir;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "library_bench: {}\n", what);
  std::error_code ignored;
  fs::remove_all(g_data_dir, ignored);
  std::exit(1);
}

// The bare side's object: one slot that returns the list's answer text.
class Library : public QObject {
  Q_OBJECT
 public:
  explicit Library(QString answer) : answer_(std::move(answer)) {}
  Q_INVOKABLE QString list() { return answer_; }

 private:
  QString answer_;
};

// The answer times of `count` quorlane_core_status calls, one every
// kStatusPace (each once the one before has been answered), in
// milliseconds: from the moment the call is put on the event loop (it
// comes as a page's does, as an event behind whatever the loop has to do)
// to the moment the loop takes its answer. Between calls the loop sleeps
// until it has work, as the program's loop does.
std::vector<double> status_times(framework::App& app, int count) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(count));
  QObject* gui = QCoreApplication::instance();
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    next += kStatusPace;
    QEventLoop pause;
    QTimer::singleShot(
        std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   next - std::chrono::steady_clock::now())),
        Qt::PreciseTimer, &pause, &QEventLoop::quit);
    pause.exec();

    QEventLoop wait;
    QPointer<QEventLoop> waiting(&wait);
    std::optional<std::chrono::steady_clock::time_point> answered;
    bool ok = false;
    const auto sent = std::chrono::steady_clock::now();
    QMetaObject::invokeMethod(
        gui,
        [&app, &answered, &ok, waiting] {
          framework::IncomingCall in;
          in.name = "quorlane_core_status";
          in.window_label = "main";
          in.webview_label = "main";
          in.origin = framework::CallOrigin{true, "quorlane://localhost/bench.html"};
          in.responder = std::make_unique<framework::Responder>(
              in.name, [&answered, &ok, waiting](framework::Answer answer) {
                const bool json = answer.kind == framework::Answer::Kind::Json;
                // Taken on the event loop, as the endpoint takes an answer.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [&answered, &ok, waiting, json] {
                      if (waiting.isNull()) return;
                      answered = std::chrono::steady_clock::now();
                      ok = json;
                      waiting->quit();
                    },
                    Qt::QueuedConnection);
              });
          app.route(std::move(in));
        },
        Qt::QueuedConnection);
    // The bound goes with its call: a one-shot timer would stay registered
    // for its 30 s after the call, and the loop would sort each new timer
    // (its own, the web engine's) past the thousands left by earlier calls.
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &wait, &QEventLoop::quit);
    bound.start(std::chrono::seconds(30));
    wait.exec();
    if (!answered) fail("quorlane_core_status did not answer");
    if (!ok) fail("quorlane_core_status failed");
    times.push_back(std::chrono::duration<double, std::milli>(*answered - sent).count());
  }
  return times;
}

const std::string kCheck = "if (!Array.isArray(got) || got.length !== " + std::to_string(kClips) +
                           " || got[" + std::to_string(kClips - 1) +
                           "].id.length !== 36) throw 'got ' + (got && got.length) + ' clips';";
const std::string kMeasured = "const got = await __QUORLANE__.core.invoke('list_local_clips');" + kCheck;
const std::string kBare =
    "const got = JSON.parse(await new Promise(r => window.__library.list(r)));" + kCheck;

int run(int argc, char** argv) {
  testing::write_clips(g_data_dir, kClips);
  auto host = bench::measured_host(g_data_dir);
  if (!host) fail("the application or its page did not come up");
  QWebEnginePage& page = *host->page;

  // The bare side carries the bytes the program answers.
  media::MediaLibrary reference(g_data_dir);
  auto clips = media::list_local_clips(reference);
  if (!clips) fail(clips.error());
  Library library(QString::fromStdString(wire::encode_reply(*clips)));
  clips->clear();
  clips->shrink_to_fit();
  bench::BarePage bare_side(library, QStringLiteral("library"), host->window);
  if (bare_side.page() == nullptr) fail("the bare page did not load");

  bench::Comparison list;
  list.name = "list_local_clips_50k_page";
  list.target = 1.3;
  list.rounds = 9;
  list.measured = bench::PageBatch(page, list.name, kMeasured, fail);
  list.baseline = bench::PageBatch(*bare_side.page(), list.name, kBare, fail);

  // The page lists the library again and again while the calls are timed;
  // the round ends with the page's last list done.
  const auto start_listing = [&] {
    bench::page_eval(page,
                     "(window.__listing = true, window.__lists = 0, window.__listed = (async () => {"
                     " while (window.__listing) { await __QUORLANE__.core.invoke('list_local_clips');"
                     " ++window.__lists; } })(), 0)");
    // A list is on its way before anything is timed.
    if (!testing::wait_until([&] { return bench::page_eval(page, "window.__lists") != "0"; },
                             std::chrono::seconds(60)))
      fail("the page's lists did not start");
  };
  bench::PageBatch stopped(page, "stopped", "await window.__listed;", fail);
  const auto stop_listing = [&] {
    bench::page_eval(page, "(window.__listing = false, 0)");
    stopped();
  };
  bench::Comparison status;
  status.name = "core_status_during_big_list";
  status.target = 1.5;
  status.rounds = 15;
  status.measured_figure = [&] {
    start_listing();
    const double p99 = bench::quantile(status_times(*host->app, kStatusCalls), 0.99);
    stop_listing();
    return p99;
  };
  status.baseline_figure = [&] { return bench::quantile(status_times(*host->app, kStatusCalls), 0.99); };
  status.report = [] { std::puts("  (figures are the 99th percentile of the calls' answer times, ms)"); };

  const int code = bench::run(argc, argv, {list, status});
  host->app.reset();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  g_data_dir = fs::temp_directory_path() / ("quorlane-library-bench-" + std::to_string(::getpid()));
  QApplication* app = &testing::test_application();
  const int code = run(argc, argv);
  delete app;  // the web engine shuts down with it, and with it the last writer of the data folder
  std::error_code ignored;
  fs::remove_all(g_data_dir, ignored);
  return code;
}

#include "library_bench.moc"
