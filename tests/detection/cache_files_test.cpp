// The catalogue cache: its compact form, what the loader takes, refuses and
// logs; and that a writer killed at any moment leaves a readable file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "detection/cache_files.hpp"
#include "detection/providers/catalog_games.hpp"
#include "detection_fixture.hpp"
#include "platform/fake/recording_sinks.hpp"
#include "platform/whole_file.hpp"

namespace quorlane::detection {
namespace {

using providers::KnownGame;

// Builds the same games for the same count, so a catalogue read back can be compared with a
// freshly built one. The confidence takes part in that comparison and must survive the trip
// through JSON text unchanged.
std::vector<KnownGame> games(int count) {
  std::vector<KnownGame> out;
  for (int i = 0; i < count; ++i) {
    KnownGame g = testing::game(fmt::format("steam:{}", i), "steam", fmt::format("Game {}", i));
    g.process_names = {fmt::format("game{}.exe", i)};
    g.install_dir = fmt::format(R"(C:\Games\Game {})", i);
    g.confidence = 0.98F;
    out.push_back(std::move(g));
  }
  return out;
}

// Replaces whatever the file held. Its name hides the system call of the same name inside this
// namespace, which is why the forked writer below has to say ::write.
void write(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(CatalogCache, SavedCompactAndReadBackInOrder) {
  testing::TempFolder folder;
  const auto path = folder.path() / std::string(kCatalogCacheFile);
  const auto saved = games(3);
  ASSERT_TRUE(save_catalog_cache(path, saved, 1'700'000'000'123));
  const auto text = platform::read_whole_file(path, UINT64_MAX);
  ASSERT_TRUE(text);
  // Fixes the key order of the written form, which the reader itself does not insist on.
  EXPECT_TRUE(text->starts_with(R"({"version":2,"savedAtMs":1700000000123,"games":[{"id":"steam:0",)"))
      << *text;
  EXPECT_EQ(text->find('\n'), std::string::npos);
  // This works because none of the sample names or paths contains a colon or a comma followed by a
  // space.
  EXPECT_EQ(text->find(": "), std::string::npos) << "compact";
  EXPECT_EQ(text->find(", "), std::string::npos) << "compact";
  // Created after the save, so the captured lines belong to the load alone.
  platform::fake::CapturedLog log;
  EXPECT_EQ(load_catalog_cache(path), saved);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[detection] loaded 3 game(s) from persisted catalog cache"});
}

TEST(CatalogCache, TheReaderTakesAnyKeyOrderTheArrayFormAndSkipsOtherKeys) {
  const std::string game = R"({"id":"a","name":"A","processNames":[],"iconColor":"#fff","source":"s"})";
  // The flag says whether the text is readable at all; whether the version is usable is decided
  // later, by the loader. The array form needs exactly three elements. Numbers must be written as
  // integers, so 2.5 and 1e3 are refused, and 4294967296 is one more than 32 unsigned bits hold. A
  // negative savedAtMs is accepted. Repeated known keys, a trailing comma and a byte order mark
  // are refused, while unknown keys are skipped.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"games":[)" + game + R"(],"version":2,"savedAtMs":-5})", true},
      {R"({"version":2,"savedAtMs":1,"games":[],"extra":{"x":[1]}})", true},
      {R"( [2, 1, [)" + game + R"(]] )", true},
      {R"([2,1])", false},
      {R"([2,1,[],4])", false},
      {R"({"Version":2,"savedAtMs":1,"games":[]})", false},
      {R"({"version":2,"version":2,"savedAtMs":1,"games":[]})", false},
      {R"({"version":2,"savedAtMs":1,"games":[],"games":[]})", false},
      {R"({"version":-1,"savedAtMs":1,"games":[]})", false},
      {R"({"version":2.5,"savedAtMs":1,"games":[]})", false},
      {R"({"version":4294967296,"savedAtMs":1,"games":[]})", false},
      {R"({"version":"2","savedAtMs":1,"games":[]})", false},
      {R"({"version":2,"savedAtMs":1e3,"games":[]})", false},
      {R"({"version":2,"savedAtMs":1,"games":null})", false},
      {R"({"version":2,"savedAtMs":1,"games":[{"name":"A","processNames":[],"iconColor":"#fff","source":"s"}]})",
       false},
      {R"({"version":2,"savedAtMs":1,"games":[],})", false},
      {"\xEF\xBB\xBF{\"version\":2,\"savedAtMs\":1,\"games\":[]}", false},
  };
  for (const auto& [text, reads] : cases)
    EXPECT_EQ(deserialize_persisted_catalog(text).has_value(), reads) << text;
  const auto empty = deserialize_persisted_catalog("{}");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().find("missing field `version`"), std::string::npos) << empty.error();
  const auto short_array = deserialize_persisted_catalog("[2,1]");
  EXPECT_NE(short_array.error().find("struct PersistedCatalog with 3 elements"), std::string::npos);
}

TEST(CatalogCache, TheLoaderDiscardsWhatItCannotUseAndSaysWhy) {
  testing::TempFolder folder;
  const auto path = folder.path() / "cache.json";
  platform::fake::CapturedLog log;
  EXPECT_TRUE(load_catalog_cache(path).empty());
  EXPECT_TRUE(log.lines().empty()) << "a missing file is no news";

  // Starts a series of four unusable inputs, each replacing the one before. Each load must return
  // an empty list and add one log line, so the line indexes below follow this order.
  write(path, "{}");
  EXPECT_TRUE(load_catalog_cache(path).empty());
  write(path, R"({"version":1,"savedAtMs":1,"games":[]})");
  EXPECT_TRUE(load_catalog_cache(path).empty());
  write(path, R"({"version":2,"savedAtMs":1,"games":[]} {})");
  EXPECT_TRUE(load_catalog_cache(path).empty());
  // The file has to go before a directory can take its name. A directory exists but cannot be read
  // as a file, which brings out the read error instead of the silence for a missing one.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_TRUE(load_catalog_cache(path).empty());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with("[detection] catalog cache parse failed: missing field `version`"))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" — discarding")) << lines[0];
  EXPECT_EQ(lines[1], "[detection] catalog cache schema mismatch (found v1, expected v2) — discarding");
  EXPECT_TRUE(lines[2].starts_with("[detection] catalog cache parse failed: trailing characters at line 1"))
      << lines[2];
  EXPECT_EQ(lines[3], "[detection] catalog cache read failed: Is a directory (os error 21)");
}

// A writer killed with SIGKILL in the middle of its saves, many times over:
// every time the file holds one whole catalogue, the old or the new.
TEST(CatalogCache, AKilledWriterNeverLeavesAnUnreadableFile) {
  testing::TempFolder folder;
  const auto path = folder.path() / std::string(kCatalogCacheFile);
  const auto small = games(5);
  // Much longer than the other catalogue, so a file mixing the two or cut short would fail to
  // parse or match neither.
  const auto large = games(200);
  // Gives the path a whole catalogue before the first writer starts.
  ASSERT_TRUE(save_catalog_cache(path, small, 1));
  // The fixed seed repeats the same series of delays on every run, though where a kill lands still
  // depends on scheduling.
  std::mt19937 random(7);
  int saw_large = 0;
  for (int round = 0; round < 40; ++round) {
    // The writer says when its first save is whole, so that every round
    // kills it in the middle of its saves, however slow a loaded machine
    // makes the first one.
    int saved[2];
    // Made before the fork so that both processes share it: the child reports through one end and
    // the parent waits on the other.
    ASSERT_EQ(::pipe(saved), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(saved[0]);
      // The child does not leave this loop. It therefore runs neither the rest of the test nor the
      // destructor that would remove the shared folder, and it ends by the signal. Even rounds
      // write the large catalogue, so the first finished save is a large one.
      for (std::int64_t i = 0;; ++i) {
        (void)save_catalog_cache(path, i % 2 == 0 ? large : small, i);
        // The negation uses up the return value, because a cast to void alone does not quiet the
        // compiler's unused-result warning everywhere.
        if (i == 0) (void)!::write(saved[1], "s", 1);
      }
    }
    ::close(saved[1]);
    char byte = 0;
    // Blocks until the first save is done. The parent has closed its own writing end by now, so if
    // the child died early this would return 0 instead of waiting for good.
    ASSERT_EQ(::read(saved[0], &byte, 1), 1)
        << "round " << round << ": the writer ended before its first save";
    ::close(saved[0]);
    // Up to 60 ms, so that kills land at varying points of the save cycle.
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60000)(random)));
    ::kill(child, SIGKILL);
    // Waiting for the child both reaps it and makes sure that it has ended before the file is
    // inspected.
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto text = platform::read_whole_file(path, UINT64_MAX);
    ASSERT_TRUE(text) << "round " << round;
    // Parsed directly rather than through the loader, which would turn an unreadable file into an
    // empty list and hide the reason.
    const auto read = deserialize_persisted_catalog(*text);
    ASSERT_TRUE(read) << "round " << round << ": " << read.error();
    ASSERT_TRUE(read->games == small || read->games == large) << "round " << round;
    saw_large += read->games == large ? 1 : 0;
    // Clears what the killed writer may have left behind. It runs after the wait above, when no
    // writer of this test is still using a temporary file.
    platform::remove_stale_temporaries(path);
  }
  EXPECT_GT(saw_large, 0) << "the writer got through whole saves";
  // Counts whatever lies in the folder besides the cache itself.
  std::size_t leftovers = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
    leftovers += entry.path() != path;
  EXPECT_EQ(leftovers, 0u) << "the dead writers' temporary files are cleared when the cache is opened";
}

}  // namespace
}  // namespace quorlane::detection
