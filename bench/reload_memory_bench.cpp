// The main process's memory across reloads of its page: the real program
// (program_run.hpp) over a library of 5,000 clips, its window `main` on the
// remote origin's page. Each load of the page listens to the watchdog's
// ping and answers it, lists the library (an answer of about 2 MB), polls
// quorlane_core_status three times and reports; the benchmark then reads
// what the program's main process holds resident (its anonymous and
// shared-memory pages: a figure that other processes mapping the same
// libraries do not move, as they move its PSS), and the page reloads itself
// as the watchdog's script does, with a list on its way.
//   reload_memory_growth  over 30 reloads, the growth per reload after the
//                         first five: the median of the slopes between
//                         every two reloads' memory, in MB. Limit 0.5.
// The bare window (the same page, no bridge) reloaded as often in the same
// run is shown beside it: what the web engine itself keeps per reload.

#include <fmt/format.h>

#include <QCoreApplication>
#include <QString>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "context/domains.hpp"
#include "process_memory.hpp"
#include "program_run.hpp"
#include "quorlane_core/watchdog.hpp"
#include "support/library_records.hpp"

namespace {

using namespace quorlane;
namespace fs = std::filesystem;

constexpr std::size_t kClips = 5'000;
constexpr int kReloads = 30;
constexpr int kSettled = 5;

// The page: load n (counted in the tab's session storage) does its work,
// reports "load-<n>", waits for the benchmark's "go-<n>" and reloads.
std::string page(bool bridge) {
  const std::string work = bridge ? R"JS(
  const q = window.__QUORLANE__;
  await q.event.listen('watchdog://ping', () => q.core.invoke('watchdog_pong').catch(() => {}));
  await q.core.invoke('list_local_clips');
  for (let i = 0; i < 3; ++i) {
    await q.core.invoke('quorlane_core_status');
    await new Promise(r => setTimeout(r, 10));
  }
)JS"
                                  : "";
  const std::string leave = bridge ? "q.core.invoke('list_local_clips').catch(() => {});\n" : "";
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>Quorlane</title></head><body><script>
window.addEventListener('load', async () => {
  const n = Number(sessionStorage.getItem('loads') || '0') + 1;
  sessionStorage.setItem('loads', String(n));
)" + work +
         R"JS(
  await fetch('/report/load-' + n, { method: 'POST', body: '{}' });
  while (!(await fetch('/go-' + n + '.txt', { cache: 'no-store' })).ok) await new Promise(r => setTimeout(r, 20));
)JS" + leave +
         quorlane_core::watchdog_reload_script(context::remote_origin(context::built_in_domains())) + R"(;
});
</script></body></html>)";
}

// The growth per reload of `values` (one per reload): the median of the
// slopes between every two of them (Theil-Sen), which a memory that steps
// up and down by a buffer's size as the engine allocates does not sway as
// it sways a fitted line, and which a steady growth shows whole.
double growth_per_reload(const std::vector<double>& values) {
  std::vector<double> slopes;
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (std::size_t j = i + 1; j < values.size(); ++j)
      slopes.push_back((values[j] - values[i]) / static_cast<double>(j - i));
  }
  return bench::quantile(std::move(slopes), 0.5);
}

// The main process's memory in MB after each of the page's reloads; none when
// a load did not report in time.
std::optional<std::vector<double>> reloads(const fs::path& root, const QString& program,
                                           const QStringList& args, const QProcessEnvironment& env) {
  for (const auto& entry : fs::directory_iterator(root / "reports")) fs::remove(entry.path());
  for (const auto& entry : fs::directory_iterator(root / "pages")) {
    if (entry.path().filename().string().starts_with("go-")) fs::remove(entry.path());
  }
  bench::Started started(program, args, env);
  std::vector<double> after;
  for (int n = 1; n <= kReloads + 1; ++n) {
    const fs::path report = root / "reports" / fmt::format("load-{}.json", n);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(report)) {
      if (!started.running() || std::chrono::steady_clock::now() > until) {
        fmt::print(stderr, "reload_memory_bench: load {} of {} did not report ({})\n", n,
                   program.toStdString(), started.running() ? "in 120 s" : "it ended");
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (n > 1) after.push_back(static_cast<double>(bench::held_bytes(started.pid())) / 1e6);
    std::ofstream(root / "pages" / fmt::format("go-{}.txt", n)) << "go";
  }
  return after;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (auto why = bench::enter_private_network()) {
    fmt::print("reload_memory_growth: skipped: {}\n", *why);
    return 0;
  }
  const fs::path root = fs::temp_directory_path() / ("quorlane-reload-bench-" + std::to_string(::getpid()));
  bench::BenchSite site(root, 1200);
  testing::write_clips(root / "program" / "home" / "data" / "com.quorlane.pc", kClips);

  std::ofstream(root / "pages" / "index.html") << page(true);
  const auto program = reloads(root, QStringLiteral(QUORLANE_PROGRAM), {}, site.env("program"));
  std::ofstream(root / "pages" / "index.html") << page(false);
  const auto bare =
      reloads(root, QStringLiteral(QUORLANE_BARE_WINDOW),
              {QString::fromStdString(bench::BenchSite::url()), QString::fromStdString(site.bare_data())},
              site.env("bare"));
  if (!program || !bare) return 1;

  const std::vector<double> program_settled(program->begin() + kSettled, program->end());
  const std::vector<double> bare_settled(bare->begin() + kSettled, bare->end());
  fmt::print("reload_memory_growth: {} reloads, the main process's memory after each (MB):\n ", kReloads);
  for (double mb : *program) fmt::print(" {:.1f}", mb);
  fmt::print("\n  the bare window's after each (MB):\n ");
  for (double mb : *bare) fmt::print(" {:.1f}", mb);
  fmt::print("\n  the bare window's growth per reload after the first {}: {:.3f} MB\n", kSettled,
             growth_per_reload(bare_settled));
  return bench::run(argc, argv, {},
                    {bench::Limit{"reload_memory_growth", growth_per_reload(program_settled), 0.5, "MB"}});
}
