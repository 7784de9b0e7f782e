// A writer killed with SIGKILL in the middle of its store writes, again and
// again: the store always reads whole, and the temporary files the dead
// writers left are gone once the store is opened again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "media/clip_library.hpp"
#include "platform/linux/support.hpp"
#include "platform/whole_file.hpp"

namespace quorlane::media {
namespace {

namespace fs = std::filesystem;

TEST(StoreCrash, KilledWritersNeverLeaveAnUnreadableStore) {
  platform::testing::TempDir temp;
  const fs::path data = temp.path() / "data";
  std::mt19937 random(12345);
  std::size_t last_count = 0;
  int killed_mid_write = 0;
  for (int round = 0; round < 40; ++round) {
    const pid_t writer = fork();
    if (writer == 0) {
      MediaLibrary library(data);
      for (int i = 0;; ++i) {
        const std::string id = fmt::format("{}-{}", round, i);
        // Long titles make every write take a while.
        (void)add_local_clip(
            library, LocalClip{id, std::string(2000, 't'), {}, 0, 0, i, "/x", false, "local", {}, {}});
        (void)toggle_clip_favorite(library, id);
      }
    }
    ASSERT_GT(writer, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(20000 + random() % 100000));
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);

    const auto bytes = platform::read_whole_file(data / "clips.json", UINT64_MAX);
    if (!bytes) continue;  // killed before its first write
    const auto clips = wire::read_text<std::vector<LocalClip>>(*bytes);
    ASSERT_TRUE(clips) << "round " << round << ": " << clips.error();
    EXPECT_GE(clips->size(), last_count) << "no record is lost";
    last_count = clips->size();
    for (const auto& entry : fs::directory_iterator(data)) {
      killed_mid_write += entry.path().filename().string().starts_with(".clips.json.tmp-");
    }
  }
  EXPECT_GT(last_count, 0U);
  MediaLibrary reopened(data);
  EXPECT_EQ(list_local_clips(reopened).value().size(), last_count);
  for (const auto& entry : fs::directory_iterator(data)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".clips.json.tmp-")) << entry.path();
  }
  RecordProperty("killed_mid_write", killed_mid_write);
}

}  // namespace
}  // namespace quorlane::media
