// The clip and screenshot libraries on real files in a temporary folder:
// the commands, the store rules (damaged files set aside, nothing lost to
// overlapping changes, dead writers' temporaries removed) and the folder
// that confines every path a store holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "media/clip_library.hpp"
#include "media/screenshots.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/recording_sinks.hpp"
#include "platform/linux/support.hpp"
#include "platform/result.hpp"
#include "platform/whole_file.hpp"

namespace quorlane::media {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_text;
using platform::testing::TempDir;
using platform::testing::write_text;

// Members are built in this order, data from temp and library from data, and destroyed in reverse,
// so the folder outlasts the library working in it.
struct Library {
  TempDir temp;
  fs::path data = temp.path() / "data";
  MediaLibrary library{data};

  // A clip whose file (of `bytes`) lies in the clips folder.
  LocalClip clip(const std::string& id, std::int64_t created, const std::string& bytes = "video") {
    // The file is named after the id passed in, so a test can change the record's id later and
    // still have a file of its own for it.
    const fs::path file = data / "clips" / (id + ".mkv");
    write_text(file, bytes);
    return LocalClip{id,    "t",     std::nullopt, 1,           1, created, file.string(),
                     false, "local", std::nullopt, std::nullopt};
  }
  // Writes the list past the library's commands, so a test can plant duplicate ids or foreign
  // paths, in the order given.
  void store(const std::vector<LocalClip>& clips) {
    fs::create_directories(data);
    write_text(data / "clips.json", wire::to_json(clips, wire::Layout::pretty));
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    const auto clips = list_local_clips(library).value();
    for (const auto& c : clips) out.push_back(c.id);
    return out;
  }
};

// The bytes of an answered file, read from where it stands.
std::string contents(Result<platform::ReadableFile> file) {
  if (!file) return "error: " + file.error();
  auto bytes = file->read_all(UINT64_MAX);
  return bytes ? *bytes : "read failed";
}

TEST(ClipLibrary, AddListReadToggleDelete) {
  Library lib;
  EXPECT_TRUE(list_local_clips(lib.library).value().empty());
  EXPECT_FALSE(fs::exists(lib.data / "clips.json"));
  ASSERT_TRUE(add_local_clip(lib.library, lib.clip("a", 1, "AAA")));
  ASSERT_TRUE(add_local_clip(lib.library, lib.clip("b", 2, "BB")));
  // Adding puts the new clip in front. Listing does not sort by createdAt: a stored list of a (1)
  // and b (2) comes back in that order in OutOfDescriptorsTheListStaysWhole.
  EXPECT_EQ(lib.ids(), (std::vector<std::string>{"b", "a"}));

  EXPECT_EQ(contents(read_clip_bytes(lib.library, "a")), "AAA");
  // Ids match exactly, with no folding of case or trimming of spaces. The message quotes the id as
  // given, hence the two spaces in the next one.
  EXPECT_EQ(read_clip_bytes(lib.library, "A").error(), "clip A not found");
  EXPECT_EQ(read_clip_bytes(lib.library, " a").error(), "clip  a not found");

  EXPECT_TRUE(toggle_clip_favorite(lib.library, "a").value()->favorite);
  EXPECT_FALSE(toggle_clip_favorite(lib.library, "a").value()->favorite);
  // An unknown id is no error for a toggle: the call succeeds and holds no record, so callers must
  // check both layers.
  EXPECT_EQ(toggle_clip_favorite(lib.library, "zz").value(), std::nullopt);

  ASSERT_TRUE(delete_local_clip(lib.library, "a"));
  EXPECT_EQ(lib.ids(), (std::vector<std::string>{"b"}));
  EXPECT_FALSE(fs::exists(lib.data / "clips" / "a.mkv"));
  // An id no record has: the same records are written again.
  ASSERT_TRUE(delete_local_clip(lib.library, "zz"));
  EXPECT_EQ(read_text(lib.data / "clips.json"),
            wire::to_json(list_local_clips(lib.library).value(), wire::Layout::pretty));
}

TEST(ClipLibrary, DuplicateIdsActOnTheFirstOnly) {
  Library lib;
  LocalClip first = lib.clip("same", 2, "one");
  LocalClip second = lib.clip("other", 1, "two");
  // Both records now share an id while their files stay apart, same.mkv and other.mkv, which shows
  // below which one was acted on.
  second.id = "same";
  lib.store({first, second});
  EXPECT_EQ(contents(read_clip_bytes(lib.library, "same")), "one");
  EXPECT_TRUE(toggle_clip_favorite(lib.library, "same").value()->favorite);
  ASSERT_TRUE(delete_local_clip(lib.library, "same"));
  const auto left = list_local_clips(lib.library).value();
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left[0].localPath, second.localPath);
  // Still off, so the toggle changed the first record and did not spread to its twin.
  EXPECT_FALSE(left[0].favorite);
}

TEST(ClipLibrary, MissingFilesAndPathsOutsideTheFolder) {
  Library lib;
  LocalClip gone = lib.clip("gone", 3);
  // The path stays inside the folder, so this one gets past the folder check and fails with the
  // system's own reason.
  fs::remove(gone.localPath);
  LocalClip outside = lib.clip("outside", 2);
  write_text(lib.temp.path() / "secret.txt", "private");
  outside.localPath = (lib.temp.path() / "secret.txt").string();
  LocalClip sneaky = lib.clip("sneaky", 1);
  // As text this begins with the clips folder, but the two steps up lead from data/clips to the
  // temporary folder. A comparison of prefixes would let it through.
  sneaky.localPath = (lib.data / "clips" / ".." / ".." / "secret.txt").string();
  LocalClip linked = lib.clip("linked", 0);
  fs::remove(linked.localPath);
  // Here the path itself is inside and just the link's target is outside, so the check has to
  // follow links and not merely tidy the path.
  fs::create_symlink(lib.temp.path() / "secret.txt", linked.localPath);
  lib.store({gone, outside, sneaky, linked});

  EXPECT_EQ(read_clip_bytes(lib.library, "gone").error(),
            "read " + gone.localPath + ": No such file or directory (os error 2)");
  for (const auto* clip : {&outside, &sneaky, &linked}) {
    EXPECT_EQ(read_clip_bytes(lib.library, clip->id).error(),
              "read " + clip->localPath + ": the file is not in the clip library's folder");
  }
  platform::fake::FakeOpener opener;
  EXPECT_EQ(open_clip_file(lib.library, opener, "outside").error(),
            "open " + outside.localPath + ": the file is not in the clip library's folder");
  // The refusal comes before the opener is asked, so no outside path reaches the desktop.
  EXPECT_TRUE(opener.opened_paths().empty());
  // Deleting drops the record but never touches a file outside the folder.
  ASSERT_TRUE(delete_local_clip(lib.library, "outside"));
  ASSERT_TRUE(delete_local_clip(lib.library, "sneaky"));
  // A file that is already missing does not stop the delete; otherwise such a record could not be
  // got rid of.
  ASSERT_TRUE(delete_local_clip(lib.library, "gone"));
  EXPECT_EQ(read_text(lib.temp.path() / "secret.txt"), "private");
  EXPECT_EQ(lib.ids(), (std::vector<std::string>{"linked"}));
}

TEST(ClipLibrary, OpenersGetTheFileAndTheFolder) {
  Library lib;
  platform::fake::FakeOpener opener;
  ASSERT_TRUE(open_clip_folder(lib.library, opener));
  // No clip has been written yet in this test, so the folder is there because the library made it,
  // not the fixture.
  EXPECT_TRUE(fs::is_directory(lib.data / "clips"));
  lib.store({lib.clip("a", 1)});
  ASSERT_TRUE(open_clip_file(lib.library, opener, "a"));
  EXPECT_EQ(opener.opened_paths(), (std::vector<fs::path>{lib.data / "clips", lib.data / "clips" / "a.mkv"}));
  // The opener's message is passed on word for word, without the path that the library puts before
  // its own errors.
  opener.fail_with("no application for the type (os error 2)");
  EXPECT_EQ(open_clip_file(lib.library, opener, "a").error(), "no application for the type (os error 2)");
  EXPECT_EQ(open_clip_file(lib.library, opener, "b").error(), "clip b not found");
  // An empty path means there is no data directory, which is answered as an error and not taken as
  // the current folder.
  MediaLibrary nowhere{fs::path()};
  EXPECT_EQ(open_clip_folder(nowhere, opener).error(), "unknown path");
}

TEST(ClipLibrary, ADamagedStoreIsSetAsideBeforeAChangeAndNeverLost) {
  // Three kinds of damage: valid JSON that is not a list, a list cut off midway, and an empty
  // file. Each reads as an empty list and is moved away by the first change.
  for (const std::string& damaged :
       {std::string("{\"not\":\"a list\"}"), std::string("[{\"id\":\"cut off"), std::string("")}) {
    Library lib;
    fs::create_directories(lib.data);
    write_text(lib.data / "clips.json", damaged);
    platform::fake::CapturedLog log;
    EXPECT_TRUE(list_local_clips(lib.library).value().empty());
    EXPECT_EQ(read_clip_bytes(lib.library, "x").error(), "clip x not found");
    EXPECT_EQ(read_text(lib.data / "clips.json"), damaged) << "reading changes nothing";

    ASSERT_TRUE(add_local_clip(lib.library, lib.clip("new", 5)));
    EXPECT_EQ(lib.ids(), (std::vector<std::string>{"new"}));
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(lib.data)) {
      // Only the prefix is compared, as the test does not fix the rest of the name. Exactly one
      // such file may exist, so the listing after the add must not set anything aside again.
      if (entry.path().filename().string().starts_with("clips.json.damaged-")) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1U);
    EXPECT_EQ(read_text(aside[0]), damaged);
    // The two reads, the add and the listing after it leave one line between them.
    ASSERT_EQ(log.lines().size(), 1U);
    EXPECT_TRUE(
        log.lines()[0].starts_with("[media] " + (lib.data / "clips.json").string() + " could not be read ("));
  }
}

TEST(ClipLibrary, AStoreThatCannotBeReadIsLeftAsItIsAndAnswersWhy) {
  Library lib;
  // Reading a folder fails in the system, before there is any content to judge. That says nothing
  // about damage, so it must not lead to setting the list aside.
  fs::create_directories(lib.data / "clips.json");  // a folder where the list should be
  platform::fake::CapturedLog log;
  const std::string why = "read " + (lib.data / "clips.json").string() + ": Is a directory (os error 21)";
  EXPECT_EQ(add_local_clip(lib.library, lib.clip("a", 1)).error(), why);
  EXPECT_EQ(toggle_clip_favorite(lib.library, "a").error(), why);
  EXPECT_EQ(delete_local_clip(lib.library, "a").error(), why);
  // Readers answer the error as well. An empty list here would look like a library without clips,
  // which is how a damaged list reads.
  EXPECT_EQ(list_local_clips(lib.library).error(), why);
  EXPECT_EQ(read_clip_bytes(lib.library, "a").error(), why);
  EXPECT_TRUE(fs::is_directory(lib.data / "clips.json"));
  EXPECT_TRUE(log.lines().empty());
}

// Out of descriptors (a page that held many byte answers open, say), the
// list reads nothing: every command answers why, and the list is neither
// set aside nor written; with descriptors back the same calls go through.
TEST(ClipLibrary, OutOfDescriptorsTheListStaysWhole) {
  Library lib;
  lib.store({lib.clip("a", 1), lib.clip("b", 2)});
  const std::string stored = read_text(lib.data / "clips.json");
  const fs::path report = lib.temp.path() / "report.txt";
  // The limit holds for a whole process, so it is lowered in a child and the test keeps its own
  // descriptors. The child answers through its exit code and a report file, since a failed gtest
  // check there would not reach the parent.
  const int code = platform::testing::run_in_child([&] {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Lowers the soft limit alone, which needs no privilege, and keeps the hard one as getrlimit
    // gave it. A small number also makes the loop below short.
    limit.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    std::vector<int> held;
    // Opens until open fails, so the next file the library tries to open finds no descriptor left.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    const auto why = [](const auto& answer) { return answer ? std::string("answered") : answer.error(); };
    std::string out = why(toggle_clip_favorite(lib.library, "a")) + "\n" +
                      why(delete_local_clip(lib.library, "b")) + "\n" + why(list_local_clips(lib.library)) +
                      "\n" + why(read_clip_bytes(lib.library, "a")) + "\n";
    // Must come before the toggle and the report, which both need to open files.
    for (const int fd : held) ::close(fd);
    const auto toggled = toggle_clip_favorite(lib.library, "a");
    // Three layers are checked in turn: the call succeeded, a record was found, and its favourite
    // is on.
    out += toggled && *toggled && (*toggled)->favorite ? "toggled" : "not toggled";
    write_text(report, out);
    return 0;
  });
  ASSERT_EQ(code, 0);
  const std::string why =
      "read " + (lib.data / "clips.json").string() + ": Too many open files (os error 24)";
  EXPECT_EQ(read_text(report), why + "\n" + why + "\n" + why + "\n" + why + "\ntoggled");
  // Clip b is still there: the delete that failed in the child had no effect, then or later.
  EXPECT_EQ(lib.ids(), (std::vector<std::string>{"a", "b"}));
  for (const auto& entry : fs::directory_iterator(lib.data))
    EXPECT_FALSE(entry.path().filename().string().starts_with("clips.json.damaged-")) << entry.path();
  EXPECT_NE(read_text(lib.data / "clips.json"), stored);  // the toggle after
}

// On a full disk a favourite is not written: the answer is the write's
// failure, and the record keeps its value (also for the next start). On a
// small tmpfs of a child's own.
TEST(Favourites, AFavouriteThatCannotBeWrittenIsNotAnsweredAsSaved) {
  Library lib;
  const fs::path report = lib.temp.path() / "report.txt";
  // The tmpfs covers the data folder inside the child, so the store is made there and not before.
  // The report lies outside it, where the full disk cannot stop it and the parent can read it.
  const int code = platform::testing::run_with_tmpfs(lib.data, "256k", [&] {
    lib.store({lib.clip("a", 1)});
    const LocalScreenshot shot{"s", "Fullscreen capture", "fullscreen", {}, 1, 1, 1, 7, "/x.png", false, {}};
    write_text(lib.data / "screenshots.json", wire::to_json(std::vector{shot}, wire::Layout::pretty));
    const std::string clips_before = read_text(lib.data / "clips.json");
    // Fill the disk.
    {
      std::ofstream filler(lib.data / "filler", std::ios::binary);
      const std::string block(4096, 'x');
      // Flushing after each block brings the full disk to light at once; without it a write could
      // succeed into the stream's buffer. At 256k, at most 64 blocks of 4096 bytes fit, so the
      // loop ends soon.
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
      }
    }
    const auto clip = toggle_clip_favorite(lib.library, "a");
    const auto screenshot = toggle_screenshot_favorite(lib.library, "s");
    // After the two answers come three values read back from the store: the clip's favourite, the
    // screenshot's favourite, and whether clips.json kept its bytes. They should be false, false
    // and true.
    std::string out = fmt::format("{}\n{}\n{} {} {}\n", clip ? "answered as saved" : clip.error(),
                                  screenshot ? "answered as saved" : screenshot.error(),
                                  list_local_clips(lib.library).value()[0].favorite,
                                  list_local_screenshots(lib.library).value()[0].favorite,
                                  read_text(lib.data / "clips.json") == clips_before);
    // Room again: the same call is written.
    fs::remove(lib.data / "filler");
    const auto again = toggle_clip_favorite(lib.library, "a");
    out += fmt::format("{} {}", again && *again && (*again)->favorite,
                       list_local_clips(lib.library).value()[0].favorite);
    write_text(report, out);
    return 0;
  });
  if (code == platform::testing::kNoTmpfs) GTEST_SKIP() << "cannot mount a tmpfs here";
  ASSERT_EQ(code, 0);
  EXPECT_EQ(read_text(report), "write " + (lib.data / "clips.json").string() +
                                   ": No space left on device (os error 28)\nwrite " +
                                   (lib.data / "screenshots.json").string() +
                                   ": No space left on device (os error 28)\nfalse false true\ntrue true");
}

// Each change rewrites the one shared list, so two threads starting from the same state would drop
// one another's work if changes were not serialized. 8 threads with 25 clips each must leave 200
// records.
TEST(ClipLibrary, OverlappingChangesLoseNothing) {
  Library lib;
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = fmt::format("{}-{}", t, i);
        // ASSERT returns from the lambda alone, so a failed add ends this thread's loop, and the
        // count below comes out short as well.
        ASSERT_TRUE(
            add_local_clip(lib.library, LocalClip{id, "t", {}, 0, 0, i, "/x", false, "local", {}, {}}));
        (void)toggle_clip_favorite(lib.library, id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto clips = list_local_clips(lib.library).value();
  EXPECT_EQ(clips.size(), static_cast<std::size_t>(kThreads * kEach));
  // Each clip is toggled once from false, so a lost toggle shows up as a false here.
  EXPECT_TRUE(std::all_of(clips.begin(), clips.end(), [](const LocalClip& c) { return c.favorite; }));
}

TEST(ClipLibrary, TemporariesOfADeadWriterGoWhenTheStoreOpens) {
  Library lib;
  fs::create_directories(lib.data);
  // A writer that died: a process id that is surely gone.
  const pid_t child = fork();
  // _exit skips the exit handlers and buffered output copied from the test process, which would
  // otherwise run or be printed twice.
  if (child == 0) _exit(0);
  // Reaps the child. Until then it is a zombie whose id still exists, and the writer would not
  // count as gone.
  waitpid(child, nullptr, 0);
  // The name carries the writer's process id, which tells a dead writer's leftover from one that
  // may still be in use, such as this process's own below.
  const fs::path stale = lib.data / fmt::format(".clips.json.tmp-{}-0", child);
  const fs::path living = lib.data / fmt::format(".clips.json.tmp-{}-0", getpid());
  write_text(stale, "[");
  write_text(living, "[");
  (void)list_local_clips(lib.library).value();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(living));
}

TEST(ScreenshotLibrary, SameRulesWithItsOwnTexts) {
  Library lib;
  platform::fake::FakeOpener opener;
  EXPECT_EQ(read_screenshot_bytes(lib.library, "s").error(), "screenshot s not found");
  // On a fresh profile a delete or a toggle writes an empty list.
  ASSERT_TRUE(delete_local_screenshot(lib.library, "s"));
  EXPECT_EQ(read_text(lib.data / "screenshots.json"), "[]");
  // The same answer as for clips: success without a record.
  EXPECT_EQ(toggle_screenshot_favorite(lib.library, "s").value(), std::nullopt);
  ASSERT_TRUE(open_screenshot_folder(lib.library, opener));
  EXPECT_EQ(opener.opened_paths(), (std::vector<fs::path>{lib.data / "screenshots"}));

  const fs::path png = lib.data / "screenshots" / "s.png";
  write_text(png, "PNG");
  const LocalScreenshot shot{"s", "Fullscreen capture", "fullscreen", {}, 1, 1, 1,
                             7,   png.string(),         false,        {}};
  // Differs from shot in id and path alone, so the refusal below can come only from where the file
  // lies.
  LocalScreenshot outside = shot;
  outside.id = "o";
  outside.localPath = "/etc/hostname";
  write_text(lib.data / "screenshots.json", wire::to_json(std::vector{shot, outside}, wire::Layout::pretty));
  EXPECT_EQ(contents(read_screenshot_bytes(lib.library, "s")), "PNG");
  EXPECT_EQ(read_screenshot_bytes(lib.library, "o").error(),
            "read /etc/hostname: the file is not in the screenshot library's folder");
  EXPECT_TRUE(toggle_screenshot_favorite(lib.library, "s").value()->favorite);
  ASSERT_TRUE(delete_local_screenshot(lib.library, "s"));
  EXPECT_FALSE(fs::exists(png));
  // The record left is the outside one; deleting s took its own record and file and nothing else.
  ASSERT_EQ(list_local_screenshots(lib.library).value().size(), 1U);
}

}  // namespace
}  // namespace quorlane::media
