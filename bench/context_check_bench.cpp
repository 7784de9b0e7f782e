// The permission check that every IPC call passes: a granted call from the
// remote web application, a granted call from a local page and a refused
// one. Run by hand: build/test-qt/bench/context_check_bench.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "context/permission_checker.hpp"

namespace {

using quorlane::context::classify_page;
using quorlane::context::PageOrigin;
using quorlane::context::PermissionChecker;

const PermissionChecker& checker() {
  static const PermissionChecker instance = [] {
    auto made = quorlane::context::make_permission_checker(quorlane::context::built_in_domains());
    if (!made) throw std::logic_error(made.error());
    return std::move(*made);
  }();
  return instance;
}

void check_call(benchmark::State& state, std::string_view key, std::string_view window,
                const PageOrigin& page) {
  for (auto _ : state) benchmark::DoNotOptimize(checker().check(key, window, window, page));
}

void BM_RemoteGranted(benchmark::State& state) {
  const PageOrigin page =
      classify_page("https://app." + quorlane::context::built_in_domains().web + "/library?x=1");
  check_call(state, "providers_launch", "main", page);
}
BENCHMARK(BM_RemoteGranted);

void BM_LocalGranted(benchmark::State& state) {
  check_call(state, "ring_accept", "ring", classify_page("quorlane://localhost/ring.html"));
}
BENCHMARK(BM_LocalGranted);

void BM_Refused(benchmark::State& state) {
  check_call(state, "plugin:window|set_size", "main", classify_page("https://evil.example/"));
}
BENCHMARK(BM_Refused);

}  // namespace

BENCHMARK_MAIN();
