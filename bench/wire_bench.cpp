// The wire layer against RapidJSON on the same text:
//   json_read_catalog  a catalogue cache file of 2,000 games (about 1.7 MB:
//                      Windows paths full of escaped backslashes, quotes,
//                      accented, CJK and emoji names, a few control
//                      characters) read into the real KnownGame records,
//                      against a RapidJSON DOM of the same text with its
//                      UTF-8 validation on.
//   json_read_dynamic  the same document read to a dynamic value
//                      (parse_json) and freed, against the same RapidJSON
//                      DOM. Target 1.2.
//   wire_decode_args   a typical command argument object parsed once and
//                      three parameters decoded, against a RapidJSON DOM of
//                      the same text with the same members read out.
//                      Target 1.2.

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "detection/scan/known_game.hpp"
#include "wire/command_args.hpp"
#include "wire/record.hpp"
#include "wire/sample_records.hpp"

namespace {

namespace qp = quorlane::detection::providers;
namespace wire = quorlane::wire;

constexpr int kGames = 2000;
constexpr int kParsesPerRound = 4;
constexpr int kDecodesPerRound = 20000;

constexpr const char* kArgs =
    R"({"request":{"providerId":"steam","providerGameId":"570"},)"
    R"("profile":{"id":"balanced","ramMb":4096,"vcpu":4,"gpuMode":"host-vulkan"},"n":200,"__tauriModule":"x"})";

std::string catalogue_text() {
  static const char* const kNames[] = {
      "Café Racer: Édition Spéciale",
      "Łódź Nights",
      "東京ドリフト",
      "Ultra \"Deluxe\" Edition",
      "Game 🎮 Party",
      "Straße der Könige",
      "Ωmega Protocol",
      "Plain Old Game",
  };
  std::string out = "[";
  for (int i = 0; i < kGames; ++i) {
    qp::KnownGame g = qp::known_game_default();
    const std::string title = fmt::format("{} {}", kNames[i % 8], i);
    const std::string folder = fmt::format("C:\\Program Files (x86)\\Steam\\steamapps\\common\\{}", title);
    g.id = fmt::format("steam:{}", 100000 + i);
    g.name = i % 50 == 0 ? title + "\t(beta)\x01" : title;
    g.process_names = {fmt::format("game{}.exe", i), "launcher.exe"};
    g.install_dir = folder;
    g.icon_url = fmt::format("https://cdn.test/{}.jpg", 100000 + i);
    g.source = "steam";
    g.external_ids = {
        {"steamAppId", std::to_string(100000 + i)}, {"installDir", folder}, {"publisher", "Éditions Ω"}};
    g.executable_path = folder + "\\bin\\x64\\game.exe";
    g.install_size_bytes = 1234567890ULL + static_cast<unsigned>(i);
    g.version = fmt::format("1.{}.{}", i % 10, i);
    g.launch_command = fmt::format("steam://rungameid/{}", 100000 + i);
    g.last_played_at = 1783870570000LL + i;
    g.confidence = 0.95F;
    g.evidence = {"steam:" + folder};
    if (i > 0) out.push_back(',');
    qp::serialize_known_game(g, out);
  }
  out.push_back(']');
  return out;
}

// Exits when a reader does not take the document: a benchmark of a failing
// read would measure nothing.
[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "wire_bench: {}\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string catalogue = catalogue_text();
  fmt::print("catalogue document: {} games, {} bytes\n", kGames, catalogue.size());

  // Both sides must read what the other reads.
  {
    wire::TextReader reader(catalogue);
    std::vector<qp::KnownGame> games;
    if (auto read = qp::deserialize_known_game_list(reader, games); !read) fail(read.error());
    if (games.size() != kGames || games[3].name != "Ultra \"Deluxe\" Edition 3")
      fail("the catalogue read back wrong");
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag>(catalogue.data(), catalogue.size());
    if (document.HasParseError()) fail(rapidjson::GetParseError_En(document.GetParseError()));
  }

  // The two readings of the catalogue, each against a RapidJSON DOM of it.
  const auto document_comparison = [&](std::string name, std::function<void()> read_once) {
    quorlane::bench::Comparison c;
    c.name = std::move(name);
    c.target = 1.0;
    c.rounds = 21;
    c.item = "document";
    c.items_per_round = kParsesPerRound;
    c.measured = [read_once] {
      for (int i = 0; i < kParsesPerRound; ++i) read_once();
    };
    c.baseline = [&catalogue] {
      for (int i = 0; i < kParsesPerRound; ++i) {
        rapidjson::Document document;
        document.Parse<rapidjson::kParseValidateEncodingFlag>(catalogue.data(), catalogue.size());
        if (document.HasParseError()) fail("RapidJSON did not read the catalogue");
        quorlane::bench::keep(document.Size());
      }
    };
    return c;
  };
  const auto read_catalog = document_comparison("json_read_catalog", [&catalogue] {
    wire::TextReader reader(catalogue);
    std::vector<qp::KnownGame> games;
    if (!qp::deserialize_known_game_list(reader, games) || !reader.finish())
      fail("the catalogue did not read");
    quorlane::bench::keep(games.data());
  });
  auto read_dynamic = document_comparison("json_read_dynamic", [&catalogue] {
    auto value = wire::parse_json(catalogue);
    if (!value || value->size() != kGames) fail("the catalogue did not read as a value");
    quorlane::bench::keep(value->size());
  });
  read_dynamic.target = 1.2;

  quorlane::bench::Comparison decode_args;
  decode_args.name = "wire_decode_args";
  decode_args.target = 1.2;
  decode_args.rounds = 15;
  decode_args.item = "call";
  decode_args.items_per_round = kDecodesPerRound;
  decode_args.measured = [] {
    for (int i = 0; i < kDecodesPerRound; ++i) {
      auto args = wire::CommandArgs::parse(kArgs);
      auto request =
          wire::decode_record_arg<wire::sample::LaunchRequest>("providers_launch", "request", *args);
      auto profile =
          wire::decode_record_arg<wire::sample::StartProfile>("mobile_runtime_start", "profile", *args);
      auto n = wire::decode_optional_u32_arg("mobile_runtime_logs_tail", "n", *args);
      if (!request || !profile || !n) fail("the arguments did not decode");
      quorlane::bench::keep(request->providerGameId.size() + profile->ramMb + **n);
    }
  };
  decode_args.baseline = [] {
    for (int i = 0; i < kDecodesPerRound; ++i) {
      rapidjson::Document args;
      args.Parse<rapidjson::kParseValidateEncodingFlag>(kArgs);
      const auto& request = args["request"];
      wire::sample::LaunchRequest launch{request["providerId"].GetString(),
                                         request["providerGameId"].GetString()};
      const auto& profile = args["profile"];
      wire::sample::StartProfile start{profile["id"].GetString(), profile["ramMb"].GetUint(),
                                       profile["vcpu"].GetUint(), profile["gpuMode"].GetString()};
      const unsigned n = args["n"].GetUint();
      quorlane::bench::keep(launch.providerGameId.size() + start.ramMb + n);
    }
  };

  return quorlane::bench::run(argc, argv, {read_catalog, read_dynamic, decode_args});
}
