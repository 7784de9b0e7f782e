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
#include "main/startup.hpp"
#include "web_page.hpp"

namespace {

using namespace quorlane;

constexpr int kSequentialCalls = 1000;
constexpr int kConcurrentCalls = 10000;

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

std::string sequential(const std::string& call) {
  return "for (let i = 0; i < " + std::to_string(kSequentialCalls) + "; ++i) await " + call + ";";
}

std::string concurrent(const std::string& call) {
  return "const all = []; for (let i = 0; i < " + std::to_string(kConcurrentCalls) + "; ++i) all.push(" +
         call + "); await Promise.all(all);";
}

const std::string kArgs = "{kind: 'exe', path: 'C:\\\\a.exe'}";
const std::string kMeasuredCall = "__QUORLANE__.core.invoke('providers_extract_icon', " + kArgs + ")";
const std::string kBareCall = "new Promise(r => window.__echo.echo(JSON.stringify(" + kArgs + "), r))";

int run(int argc, char** argv, const std::filesystem::path& data_dir) {
  auto host = bench::measured_host(data_dir);
  if (!host) fail("the application or its page did not come up");
  QWebEnginePage& measured_page = *host->page;
  Echo echo;
  bench::BarePage bare_side(echo, QStringLiteral("echo"), host->window);
  if (bare_side.page() == nullptr) fail("the bare page did not load");
  QWebEnginePage* bare_page = bare_side.page();

  const auto comparison = [&](std::string name, double target, int rounds, int calls,
                              std::string (*batch)(const std::string&)) {
    bench::Comparison c;
    c.name = std::move(name);
    c.target = target;
    c.rounds = rounds;
    c.warmup = 2;
    c.item = "call";
    c.items_per_round = calls;
    c.measured = bench::PageBatch(measured_page, c.name, batch(kMeasuredCall), fail);
    c.baseline = bench::PageBatch(*bare_page, c.name, batch(kBareCall), fail);
    return c;
  };
  // A sequential round waits on every hop between the processes, so a busy
  // machine shakes it more: it gets more rounds.
  const auto seq = comparison("ipc_sequential", 1.15, 25, kSequentialCalls, sequential);
  const auto conc = comparison("ipc_concurrent", 1.3, 15, kConcurrentCalls, concurrent);

  const int code = bench::run(argc, argv, {seq, conc});
  host->app.reset();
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
