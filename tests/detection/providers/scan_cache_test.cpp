/*
 * Checks, on a fake Windows side, when a provider's games are scanned afresh and when a stored
 * list is served. A visit hashes the provider's paths, and an unchanged hash lets the cache answer
 * without calling the scan function. The hash tests come first because the cache decisions rest on
 * them; the fixture then counts scans to show which visits got through. The last tests call the
 * scan runner directly: a throw becomes no list, and a record with an overlong text is dropped
 * while its neighbours stay.
 */
#include "detection/providers/scan_cache.hpp"

#include "detection/scan/read_limits.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fake/fake_windows_side.hpp"
#include "platform/fake/recording_sinks.hpp"

namespace qp = quorlane::detection::providers;
namespace qw = quorlane::platform::winside;
using quorlane::platform::fake::CapturedLog;

namespace {

using Paths = std::vector<std::string>;

TEST(Fingerprint, HashesPathTextsTimesAndEntryCounts) {
  qw::FakeFileSystem files;
  files.add_file(R"(C:\Games\a.txt)", "x", 5);
  files.add_directory(R"(C:\Games\b)");
  files.set_last_write(R"(C:\Games)", 1000);
  // Literal values pin the exact hash. Comparing two live results would still pass if the hashing
  // itself changed.
  EXPECT_EQ(qp::fingerprint_paths_hash(files, {}), 0xcbf29ce484222325ULL);
  EXPECT_EQ(qp::fingerprint_paths_hash(files, Paths{R"(C:\A)"}), 0xaaf0ff9dede17777ULL)
      << "a missing path: text only";
  EXPECT_EQ(qp::fingerprint_paths_hash(files, Paths{R"(C:\Games)", R"(C:\Games\a.txt)"}),
            0x81431b99ba483092ULL);
}

TEST(Fingerprint, ChangesWithOrderSpellingAndFolderContent) {
  qw::FakeFileSystem files;
  files.add_directory(R"(C:\One)");
  files.add_directory(R"(C:\Two)");
  // The fake is read again on each call, so edits made to it between two calls show in the hash.
  const auto hash = [&files](Paths paths) { return qp::fingerprint_paths_hash(files, paths); };
  const auto base = hash({R"(C:\One)", R"(C:\Two)"});
  EXPECT_EQ(hash({R"(C:\One)", R"(C:\Two)"}), base);
  EXPECT_NE(hash({R"(C:\Two)", R"(C:\One)"}), base);
  // Windows takes both this spelling and the forward slash below for the same folder, but the text
  // is hashed as given, so either one counts as a change.
  EXPECT_NE(hash({R"(c:\one)", R"(C:\Two)"}), base);
  EXPECT_NE(hash({R"(C:/One)", R"(C:\Two)"}), base);
  EXPECT_NE(hash({R"(C:\One)"}), base);
  files.add_file(R"(C:\Two\new.txt)");
  // Pinned after the file is added, so that the time of this folder is a known 0 in with_file and
  // the steps below vary one thing at a time.
  files.set_last_write(R"(C:\Two)", 0);
  const auto with_file = hash({R"(C:\One)", R"(C:\Two)"});
  EXPECT_NE(with_file, base) << "one more entry";
  // A time of 0 does feed the hash, which is why leaving the time out for -5 gives a different
  // result.
  files.set_last_write(R"(C:\Two)", -5);
  EXPECT_NE(hash({R"(C:\One)", R"(C:\Two)"}), with_file) << "a time before the epoch feeds nothing";
  // The listing fails at its first step and counts as one entry, the same as the single new.txt
  // behind with_file. The time goes back to 0 so that the count alone decides the comparison.
  files.fail_listing_after(R"(C:\Two)", 0, "denied (os error 5)");
  files.set_last_write(R"(C:\Two)", 0);
  EXPECT_EQ(hash({R"(C:\One)", R"(C:\Two)"}), with_file) << "a failed step counts as one entry";
}

// A build's reads answer each path as the build first found it, for the
// existence check and the fingerprint alike, and the hash is the one of
// fingerprint_paths_hash; the next build's reads see what changed.
TEST(Fingerprint, ABuildReadsEachPathOnceAndTheNextBuildAgain) {
  qw::FakeFileSystem files;
  files.add_directory(R"(C:\Lib)");
  files.set_last_write(R"(C:\Lib)", 1000);
  const Paths paths{R"(C:\Lib)", R"(C:\Gone)"};
  const auto before = qp::fingerprint_paths_hash(files, paths);
  qp::FingerprintReads build(files);
  // These checks come before the fingerprint on purpose: it then has to agree with a direct hash
  // while working from what they already found.
  EXPECT_TRUE(build.exists(R"(C:\Lib)"));
  EXPECT_FALSE(build.exists(R"(C:\Gone)"));
  EXPECT_EQ(build.fingerprint(paths), before);

  // One path changes and the other appears, so both a remembered folder and a remembered absence
  // are put to the test.
  files.add_file(R"(C:\Lib\new.txt)");
  files.add_directory(R"(C:\Gone)");
  EXPECT_EQ(build.fingerprint(paths), before) << "within one build, the first look stands";
  EXPECT_FALSE(build.exists(R"(C:\Gone)"));
  qp::FingerprintReads next(files);
  EXPECT_TRUE(next.exists(R"(C:\Gone)"));
  EXPECT_EQ(next.fingerprint(paths), qp::fingerprint_paths_hash(files, paths));
  EXPECT_NE(next.fingerprint(paths), before);
}

// Sets the id alone, so lists from this helper differ just by id when they are compared.
std::vector<qp::KnownGame> one_game(std::string id) {
  qp::KnownGame game = qp::known_game_default();
  game.id = std::move(id);
  return {game};
}

// Drives provider_games for one provider, "steam", with a scan function that tests can count and
// make fail. The cache lives as long as the fixture, so visits within a test build on each other
// while separate tests start empty.
class ProviderVisits : public ::testing::Test {
 protected:
  ProviderVisits() {
    fake_.files->add_directory(R"(C:\Launcher)");
    context_.windows = fake_.side();
  }
  qp::ProviderGames visit(const Paths& paths) {
    return qp::provider_games(cache_, "steam", paths, scan_, context_);
  }

  qw::FakeWindowsSide fake_;
  qp::ScanContext context_;
  qp::ProviderScanCache cache_;
  int scans_ = 0;
  bool fail_ = false;
  qp::ScanFunction scan_ = [this](const qp::ScanContext&) {
    // Counted before the throw, so failed scans are included. The number also goes into the id,
    // which tells a test which scan made a list: the third gives "steam:3".
    ++scans_;
    if (fail_) throw std::runtime_error("manifest exploded");
    return one_game("steam:" + std::to_string(scans_));
  };
};

TEST_F(ProviderVisits, UnchangedPathsAreServedFromTheCacheUntilInvalidated) {
  const Paths paths{R"(C:\Launcher)"};
  const auto first = visit(paths);
  EXPECT_FALSE(first.cached);
  const auto second = visit(paths);
  EXPECT_TRUE(second.cached);
  EXPECT_EQ(*second.games, *first.games);
  EXPECT_EQ(second.games.get(), first.games.get()) << "the visit shares the stored list";
  EXPECT_EQ(scans_, 1);
  // The paths have not changed, so the scan that follows can come just from this call. The unknown
  // name on the next line must be accepted quietly.
  cache_.invalidate("steam");
  cache_.invalidate("nobody");
  EXPECT_FALSE(visit(paths).cached);
  EXPECT_EQ(scans_, 2);
  // A new entry in the watched folder changes its entry count and with it the fingerprint, so the
  // stored list no longer matches.
  fake_.files->add_file(R"(C:\Launcher\appmanifest_1.acf)");
  const auto changed = visit(paths);
  EXPECT_FALSE(changed.cached);
  EXPECT_EQ(changed.games->at(0).id, "steam:3");
  EXPECT_TRUE(visit(paths).cached) << "the new fingerprint was stored";
}

// An empty path list hashes to a constant, which would match itself on each later visit and hide
// new games for good. Such a provider is therefore scanned at each visit.
TEST_F(ProviderVisits, WithoutPathsEveryVisitScans) {
  EXPECT_FALSE(visit({}).cached);
  EXPECT_FALSE(visit({}).cached);
  EXPECT_EQ(scans_, 2);
}

TEST_F(ProviderVisits, AScanThatThrewIsLoggedAndNotStored) {
  const CapturedLog log;
  const Paths paths{R"(C:\Launcher)"};
  fail_ = true;
  const auto failed = visit(paths);
  // The caller still gets a list it can dereference after a failure, just an empty one.
  EXPECT_TRUE(failed.games->empty());
  EXPECT_FALSE(failed.cached);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[detection] provider=steam panicked; treating as empty"});
  fail_ = false;
  // The paths are the same as for the failed visit, so a stored empty list would have been served
  // here.
  const auto retried = visit(paths);
  EXPECT_FALSE(retried.cached) << "the failure was not kept as an empty library";
  EXPECT_EQ(retried.games->size(), 1U);
  EXPECT_EQ(scans_, 2);
}

TEST(RunProviderScan, AnythingThrownBecomesNoList) {
  const CapturedLog log;
  const qp::ScanContext context;
  // An int is thrown because it does not derive from std::exception; a handler for that type alone
  // would let it escape. The missing value keeps a failed scan apart from one that found no games.
  EXPECT_EQ(qp::run_provider_scan(
                "epic", [](const qp::ScanContext&) -> std::vector<qp::KnownGame> { throw 42; }, context),
            std::nullopt);
  const auto games = qp::run_provider_scan(
      "epic", [](const qp::ScanContext&) { return one_game("epic:a"); }, context);
  ASSERT_TRUE(games.has_value());
  EXPECT_EQ(games->size(), 1U);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[detection] provider=epic panicked; treating as empty"});
}

TEST(RunProviderScan, ARecordWithATextPastItsLimitIsLeftOutAlone) {
  const qp::ScanContext context;
  // Each field of its kind just within its limit, then one byte past it.
  struct Case {
    const char* field;
    // Fills one field with a text of the given length, so one case can build both the record at
    // the limit and the one past it.
    std::function<void(qp::KnownGame&, std::size_t)> set;
    std::size_t limit;
  };
  const Case cases[] = {
      {"id", [](qp::KnownGame& g, std::size_t n) { g.id = std::string(n, 'i'); }, qp::kNameTextLimit},
      {"name", [](qp::KnownGame& g, std::size_t n) { g.name = std::string(n, 'n'); }, qp::kNameTextLimit},
      {"a process name",
       [](qp::KnownGame& g, std::size_t n) {
         // The long name stands second, so checking just the first process name would not catch
         // it.
         g.process_names = {"a.exe", std::string(n, 'p')};
       },
       qp::kNameTextLimit},
      {"installDir", [](qp::KnownGame& g, std::size_t n) { g.install_dir = std::string(n, 'd'); },
       qp::kPathTextLimit},
      {"executablePath", [](qp::KnownGame& g, std::size_t n) { g.executable_path = std::string(n, 'e'); },
       qp::kPathTextLimit},
      {"an external id",
       [](qp::KnownGame& g, std::size_t n) { g.external_ids["installDir"] = std::string(n, 'x'); },
       qp::kPathTextLimit},
      {"launchCommand", [](qp::KnownGame& g, std::size_t n) { g.launch_command = std::string(n, 'c'); },
       qp::kCommandTextLimit},
      {"repairCommand", [](qp::KnownGame& g, std::size_t n) { g.repair_command = std::string(n, 'r'); },
       qp::kCommandTextLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const auto games = qp::run_provider_scan(
        "amazon",
        [&](const qp::ScanContext&) {
          // Four records go in: a plain one, one at the limit, one a byte past it, and a plain
          // one. Three must come out, in the same order, which shows that the limit is inclusive
          // and that a bad record does not cost the ones after it.
          std::vector<qp::KnownGame> out = one_game("amazon:first");
          out.push_back(qp::known_game_default());
          c.set(out.back(), c.limit);
          out.push_back(qp::known_game_default());
          c.set(out.back(), c.limit + 1);
          out.push_back(one_game("amazon:last").front());
          return out;
        },
        context);
    ASSERT_TRUE(games.has_value());
    ASSERT_EQ(games->size(), 3U);
    EXPECT_EQ(games->front().id, "amazon:first");
    EXPECT_EQ(games->back().id, "amazon:last");
    // The middle survivor is the record at the limit, and the predicate must agree with the filter
    // about it.
    EXPECT_TRUE(qp::within_text_limits((*games)[1]));
  }
}

}  // namespace
