// The program's memory at rest against a bare QWebEngineView window (the
// least any program showing the web application needs): each is started on
// the same display with the same web-engine flags and sandbox setting and
// the same remote page (program_run.hpp), left alone for 20 s, and then
// weighed: the PSS (proportional set size, each shared page split among its
// users) summed over the process and every process below it, the web
// engine's among them. The two sides take turns, one at a time.
//   memory_idle_pss  the program's PSS sum over the bare window's

#include <fmt/format.h>

#include <QCoreApplication>
#include <QString>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "process_memory.hpp"
#include "program_run.hpp"

namespace {

using namespace quorlane;

constexpr auto kSettle = std::chrono::seconds(20);

// One start of a side, weighed after the settling time: MiB of PSS.
double weigh(const QString& program, const QStringList& args, const QProcessEnvironment& env,
             std::vector<std::size_t>& processes, std::string& parts) {
  bench::Started started(program, args, env);
  std::this_thread::sleep_for(kSettle);
  if (!started.running()) {
    fmt::print(stderr, "memory_bench: {} ended before it was weighed\n", program.toStdString());
    std::exit(1);
  }
  const bench::TreeMemory memory = bench::tree_memory(started.pid());
  processes.push_back(memory.processes);
  parts = memory.parts;
  return static_cast<double>(memory.pss) / (1 << 20);
}

std::string counts(const std::vector<std::size_t>& processes) {
  std::string out;
  for (std::size_t n : processes) out += (out.empty() ? "" : " ") + std::to_string(n);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (auto why = bench::enter_private_network()) {
    fmt::print("memory_idle_pss: skipped: {}\n", *why);
    return 0;
  }
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("quorlane-memory-bench-" + std::to_string(::getpid()));
  bench::BenchSite site(root);
  std::vector<std::size_t> program_processes;
  std::vector<std::size_t> bare_processes;
  std::string program_parts;
  std::string bare_parts;

  bench::Comparison idle;
  idle.name = "memory_idle_pss";
  idle.target = 1.10;
  idle.rounds = 3;
  idle.warmup = 1;
  idle.item = "MiB";
  idle.measured_figure = [&] {
    return weigh(QStringLiteral(QUORLANE_PROGRAM), {}, site.env("program"), program_processes, program_parts);
  };
  idle.baseline_figure = [&] {
    return weigh(QStringLiteral(QUORLANE_BARE_WINDOW),
                 {QString::fromStdString(bench::BenchSite::url()), QString::fromStdString(site.bare_data())},
                 site.env("bare"), bare_processes, bare_parts);
  };
  idle.report = [&] {
    fmt::print("  (figures are MiB of PSS, not ms)\n  processes: program {}; bare window {}\n",
               counts(program_processes), counts(bare_processes));
    fmt::print("  last program: {}\n  last bare window: {}\n", program_parts, bare_parts);
  };
  return bench::run(argc, argv, {idle});
}
