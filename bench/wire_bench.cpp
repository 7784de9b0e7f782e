// The wire layer against plain nlohmann::json on the same data:
//   - decoding a typical command argument object (parse once, decode three
//     parameters);
//   - writing and reading back a catalogue of 2,000 entries.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "wire/command_args.hpp"
#include "wire/record.hpp"
#include "wire/sample_records.hpp"

namespace quorlane::wire {
namespace {

constexpr const char* kArgs =
    R"({"request":{"providerId":"steam","providerGameId":"570"},)"
    R"("profile":{"id":"balanced","ramMb":4096,"vcpu":4,"gpuMode":"host-vulkan"},"n":200,"__tauriModule":"x"})";

void BM_DecodeArgs_Wire(benchmark::State& state) {
  for (auto _ : state) {
    auto args = CommandArgs::parse(kArgs);
    auto request = decode_record_arg<sample::LaunchRequest>("providers_launch", "request", *args);
    auto profile = decode_record_arg<sample::StartProfile>("mobile_runtime_start", "profile", *args);
    auto n = decode_optional_u32_arg("mobile_runtime_logs_tail", "n", *args);
    benchmark::DoNotOptimize(request);
    benchmark::DoNotOptimize(profile);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_DecodeArgs_Wire);

void BM_DecodeArgs_Nlohmann(benchmark::State& state) {
  for (auto _ : state) {
    const auto args = nlohmann::json::parse(kArgs);
    const auto& request = args.at("request");
    sample::LaunchRequest launch{request.at("providerId").get<std::string>(),
                                 request.at("providerGameId").get<std::string>()};
    const auto& profile = args.at("profile");
    sample::StartProfile start{profile.at("id").get<std::string>(), profile.at("ramMb").get<std::uint32_t>(),
                               profile.at("vcpu").get<std::uint32_t>(), profile.at("gpuMode").get<std::string>()};
    auto n = args.at("n").get<std::uint32_t>();
    benchmark::DoNotOptimize(launch);
    benchmark::DoNotOptimize(start);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_DecodeArgs_Nlohmann);

std::vector<sample::Game> catalog() {
  std::vector<sample::Game> games(2000);
  for (std::size_t i = 0; i < games.size(); ++i) {
    auto& g = games[i];
    g.id = fmt::format("steam:{}", 100000 + i);
    g.name = fmt::format("Game number {} \"Deluxe\"", i);
    g.processNames = {fmt::format("game{}.exe", i), "launcher.exe"};
    g.installDir = fmt::format("C:\\Program Files (x86)\\Steam\\steamapps\\common\\Game{}", i);
    g.iconUrl = fmt::format("https://cdn.example.test/apps/{}/icon.jpg", i);
    g.iconColor = "#3aa1ff";
    g.source = "steam";
    g.externalIds = {{"steamAppId", std::to_string(100000 + i)}, {"installDir", *g.installDir}};
    g.executablePath = *g.installDir + "\\game.exe";
    g.installSizeBytes = 1234567890ULL + i;
    g.launchCommand = fmt::format("steam://run/{}", 100000 + i);
    g.lastPlayedAt = 1783870570000LL + static_cast<long long>(i);
    g.confidence = 0.95F;
    g.evidence = {fmt::format("steam:{}", *g.installDir)};
  }
  return games;
}

const std::vector<sample::Game>& games() {
  static const auto value = catalog();
  return value;
}

const std::string& catalog_text() {
  static const std::string text = to_json(games());
  return text;
}

void BM_Catalog_Write_Wire(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(to_json(games()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * catalog_text().size()));
}
BENCHMARK(BM_Catalog_Write_Wire)->Unit(benchmark::kMillisecond);

void BM_Catalog_Read_Wire(benchmark::State& state) {
  for (auto _ : state) {
    auto back = read_text<std::vector<sample::Game>>(catalog_text());
    if (!back || back->size() != 2000) state.SkipWithError("catalogue did not read back");
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * catalog_text().size()));
}
BENCHMARK(BM_Catalog_Read_Wire)->Unit(benchmark::kMillisecond);

void BM_Catalog_ParseDynamic_Wire(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_json(catalog_text()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * catalog_text().size()));
}
BENCHMARK(BM_Catalog_ParseDynamic_Wire)->Unit(benchmark::kMillisecond);

void BM_Catalog_Dump_Nlohmann(benchmark::State& state) {
  const auto value = nlohmann::json::parse(catalog_text());
  for (auto _ : state) benchmark::DoNotOptimize(value.dump());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * catalog_text().size()));
}
BENCHMARK(BM_Catalog_Dump_Nlohmann)->Unit(benchmark::kMillisecond);

void BM_Catalog_Parse_Nlohmann(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(catalog_text()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * catalog_text().size()));
}
BENCHMARK(BM_Catalog_Parse_Nlohmann)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorlane::wire

BENCHMARK_MAIN();
