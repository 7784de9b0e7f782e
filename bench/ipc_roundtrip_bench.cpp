// The page -> host -> page round trip of a command that does nothing
// (`providers_extract_icon`: two texts decoded, null answered), in a real
// web view, through the shim, the key check, the real permission check and
// the dispatcher. Each iteration times 1,000 calls made one after another
// in the page; the counters give the median, the 99th percentile and the
// mean of one call in milliseconds (the page clock is coarsened to 0.1 ms).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "context/web_assets.hpp"
#include "framework/web_fixture.hpp"
#include "main/app_setup.hpp"
#include "wire/reader.hpp"

namespace {

using namespace quorlane;

constexpr int kCalls = 1000;

const char kPage[] = "<!doctype html><html><head><title>bench</title></head><body>bench</body></html>";

void BM_IpcRoundTrip(benchmark::State& state) {
  testing::test_application();
  framework::Builder builder;
  main_app::manage_host_states(builder);
  main_app::register_handlers(builder);
  auto ctx = std::make_shared<const context::AppContext>(context::build_app_context(context::web_assets()));
  auto config = main_app::framework_config(ctx);
  config.data_dir = std::filesystem::temp_directory_path() / ("quorlane-bench-" + std::to_string(::getpid()));
  config.windows.clear();
  config.local_pages = [](std::string_view, std::uint64_t) -> std::optional<framework::LocalResponse> {
    return framework::LocalResponse{framework::Bytes(std::begin(kPage), std::end(kPage) - 1), "text/html", std::nullopt};
  };
  auto built = builder.build(std::move(config));
  if (!built || !built->app) {
    state.SkipWithError("the application did not build");
    return;
  }
  auto handle = built->app->handle();
  framework::WindowConfig window;
  window.label = "main";
  window.url = "bench.html";
  auto created = handle.create_window(window);
  if (!created || !testing::wait_for_page(**created, "quorlane://localhost/bench.html")) {
    state.SkipWithError("the page did not load");
    return;
  }
  const std::string run =
      "(async () => { const t = []; for (let i = 0; i < " + std::to_string(kCalls) +
      "; ++i) { const s = performance.now();"
      " await __QUORLANE__.core.invoke('providers_extract_icon', {kind: 'exe', path: 'C:\\\\a.exe'});"
      " t.push(performance.now() - s); } return t; })()";
  std::vector<double> all;
  for (auto _ : state) {
    const std::string got = testing::eval_async(**created, run, std::chrono::seconds(120));
    auto parsed = wire::parse_json(got);
    if (!parsed || !parsed->contains("ok")) {
      state.SkipWithError(("the calls failed: " + got).c_str());
      return;
    }
    for (const auto& t : (*parsed)["ok"]) all.push_back(t.get<double>());
  }
  std::sort(all.begin(), all.end());
  double sum = 0;
  for (double t : all) sum += t;
  state.counters["calls"] = static_cast<double>(all.size());
  state.counters["median_ms"] = all[all.size() / 2];
  state.counters["p99_ms"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  state.counters["mean_ms"] = sum / static_cast<double>(all.size());
  std::filesystem::remove_all(handle.data_dir());
}

BENCHMARK(BM_IpcRoundTrip)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
