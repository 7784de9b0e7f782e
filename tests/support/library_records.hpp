#pragma once
// A clip library of `count` records written as the program writes it
// (clips.json, pretty), for the benchmarks that list one: ids, titles with
// non-ASCII letters, a game on every third clip, a favourite on every fifth.

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "media/clip_library.hpp"
#include "wire/command_args.hpp"

namespace quorlane::bench {

inline void write_clips(const std::filesystem::path& data, std::size_t count) {
  std::vector<media::LocalClip> clips;
  clips.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = fmt::format("{:08x}-1c2d-4e5f-8a9b-{:012x}", i, i * 7919);
    clips.push_back(media::LocalClip{
        id, fmt::format("Instant replay ({}s) — «{}»", 15 + i % 4 * 15, i),
        i % 3 == 0 ? std::optional<std::string>("steam:730") : std::nullopt,
        static_cast<std::uint32_t>(15 + i % 4 * 15), static_cast<std::uint32_t>(i % 700),
        1'700'000'000'000 + static_cast<std::int64_t>(i), (data / "clips" / (id + ".mkv")).string(),
        i % 5 == 0, "local", std::nullopt, std::nullopt});
  }
  std::filesystem::create_directories(data / "clips");
  std::ofstream(data / "clips.json") << wire::to_json(clips, wire::Layout::pretty);
}

}  // namespace quorlane::bench
