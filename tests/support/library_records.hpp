#pragma once
// Clip and screenshot libraries of any size, written as the program writes
// them (clips.json, screenshots.json, pretty) into a data folder: ids in
// the program's form, titles with non-ASCII letters, a game on every third
// record, a favourite on every fifth. The records' files are not made.

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "media/clip_folder.hpp"
#include "media/media_library.hpp"
#include "media/media_records.hpp"
#include "wire/command_args.hpp"

namespace quorlane::testing {

// The id of record `i`.
inline std::string library_record_id(std::size_t i) {
  return fmt::format("{:08x}-1c2d-4e5f-8a9b-{:012x}", i, i * 7919);
}

inline std::vector<media::LocalClip> sample_clips(const std::filesystem::path& data, std::size_t count) {
  std::vector<media::LocalClip> clips;
  clips.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = library_record_id(i);
    clips.push_back(media::LocalClip{
        id, fmt::format("Instant replay ({}s) — «{}»", 15 + i % 4 * 15, i),
        i % 3 == 0 ? std::optional<std::string>("steam:730") : std::nullopt,
        static_cast<std::uint32_t>(15 + i % 4 * 15), static_cast<std::uint32_t>(i % 700),
        1'700'000'000'000 + static_cast<std::int64_t>(i), (data / "clips" / (id + ".mkv")).string(),
        i % 5 == 0, "local", std::nullopt, std::nullopt});
  }
  return clips;
}

inline void write_clips(const std::filesystem::path& data, std::size_t count) {
  std::filesystem::create_directories(data / "clips");
  std::ofstream(data / media::kClipsFile) << wire::to_json(sample_clips(data, count), wire::Layout::pretty);
}

inline void write_screenshots(const std::filesystem::path& data, std::size_t count) {
  const std::filesystem::path folder = data / media::kScreenshotsFolder;
  std::vector<media::LocalScreenshot> shots;
  shots.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = library_record_id(i);
    shots.push_back(media::LocalScreenshot{
        id, i % 2 == 0 ? "Fullscreen capture" : "Window capture — «é»", i % 2 == 0 ? "fullscreen" : "window",
        i % 3 == 0 ? std::optional<std::string>("steam:730") : std::nullopt, 1920, 1080,
        static_cast<std::uint32_t>(i % 4000), 1'700'000'000'000 + static_cast<std::int64_t>(i),
        (folder / (id + ".png")).string(), i % 5 == 0, std::nullopt});
  }
  std::filesystem::create_directories(folder);
  std::ofstream(data / media::kScreenshotsFile) << wire::to_json(shots, wire::Layout::pretty);
}

}  // namespace quorlane::testing
