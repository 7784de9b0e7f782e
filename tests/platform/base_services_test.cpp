// UTF-8 repair, the per-user folders, thread names, owned descriptors and
// whole-file writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/fd.hpp"
#include "platform/whole_file.hpp"
#include "support/stale_temporary.hpp"

#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/thread_name.hpp"
#include "platform/user_dirs.hpp"
#include "platform/utf8.hpp"

namespace quorlane::platform {
namespace {

using namespace std::string_literals;

TEST(Utf8Lossy, KeepsValidTextAndReplacesEachBadSequenceOnce) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // A sequence that starts well but is cut off gives one mark, while bytes that cannot belong
  // together give one each: 0xED may not be followed by 0xA0, so the three bytes of the surrogate
  // become three marks.
  for (const Case& c : {
           Case{"plain ascii", "plain ascii"},
           Case{"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x8E\xAE", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x8E\xAE"},
           Case{"a\xFF"
                "b",
                "a" + r + "b"},
           Case{"\x80\x80", r + r},          // stray continuation bytes
           Case{"\xC0\xAF", r + r},          // overlong '/'
           Case{"\xED\xA0\x80", r + r + r},  // a UTF-16 surrogate
           Case{"\xE2\x9C", r},              // cut off at the end
           Case{"\xE2\x9C"
                "x",
                r + "x"},                            // cut off before ASCII
           Case{"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
           Case{"nul\0kept"s, "nul\0kept"s},
       }) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
  }
  // The second argument counts NUL as bad too; without it NUL is kept, as in the last case above.
  EXPECT_EQ(utf8_lossy("nul\0gone"s, true), "nul" + r + "gone");
}

TEST(PerUserDataDir, FollowsTheXdgRulesAndSaysWhenThereIsNone) {
  struct Case {
    std::optional<std::string_view> xdg;
    std::optional<std::string_view> home;
    std::string expected;  // empty: "unknown path"
  };
  // The XDG value wins only when it is absolute; empty or relative, it is passed over for
  // .local/share below the home folder. The home folder must be absolute as well, so two relative
  // values leave no path at all.
  for (const Case& c : {
           Case{"/data/home", "/home/p", "/data/home/com.quorlane.pc"},
           Case{std::nullopt, "/home/p", "/home/p/.local/share/com.quorlane.pc"},
           Case{"", "/home/p", "/home/p/.local/share/com.quorlane.pc"},
           Case{"relative/dir", "/home/p", "/home/p/.local/share/com.quorlane.pc"},
           Case{"/data/home", std::nullopt, "/data/home/com.quorlane.pc"},
           Case{std::nullopt, std::nullopt, ""},
           Case{std::nullopt, "", ""},
           Case{"relative", "also/relative", ""},
       }) {
    // Both variables are passed in as values, so the cases need not change the environment of the
    // test process.
    const auto dir = per_user_data_dir("com.quorlane.pc", c.xdg, c.home);
    if (c.expected.empty()) {
      ASSERT_FALSE(dir.has_value()) << dir->string();
      EXPECT_EQ(dir.error(), "unknown path");
    } else {
      ASSERT_TRUE(dir.has_value()) << dir.error();
      EXPECT_EQ(dir->string(), c.expected);
    }
  }
}

// The same rule of absolute paths as for the data folder, but the answer is the shared folder
// itself, with no program name added.
TEST(UserConfigDir, FollowsTheXdgRules) {
  EXPECT_EQ(user_config_dir("/cfg", "/home/p")->string(), "/cfg");
  EXPECT_EQ(user_config_dir("relative", "/home/p")->string(), "/home/p/.config");
  EXPECT_EQ(user_config_dir(std::nullopt, "/home/p")->string(), "/home/p/.config");
  EXPECT_EQ(user_config_dir(std::nullopt, "home").error(), "unknown path");
}

// Gives each test a fresh folder of its own and removes it with all it holds afterwards, so
// leftovers such as temporaries of killed writers cannot reach another test.
class WholeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the X's in place, so this has to be a string that can
    // be changed.
    std::string pattern = (std::filesystem::temp_directory_path() / "quorlane-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Sorted, because a directory is listed in no fixed order. Hidden names are included, which is
  // how the tests see temporaries; their leading dot sorts them before names that start with a
  // letter.
  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::filesystem::path dir_;
};

TEST(Echo, CutsLongTextAndEscapesControlsAndDirectionMarks) {
  struct Case {
    std::string in;
    EchoStyle style;
    std::string out;
  };
  // Ten characters too long, so that the cut shows; the result is the limit plus the ellipsis, one
  // character more than the limit itself.
  const std::string long_text(kEchoCharacterLimit + 10, 'x');
  const std::string cut = std::string(kEchoCharacterLimit, 'x') + "\u2026";
  // Characters, not bytes, are counted: one more 'é' than the limit is cut.
  std::string accents;
  // The bound is inclusive, so this makes one 'é' too many. Each takes two bytes, which is why the
  // expected text drops the last two before the ellipsis.
  for (std::size_t i = 0; i <= kEchoCharacterLimit; ++i) accents += "\u00e9";
  // The styles differ in what they escape: plain leaves quotes and backslashes alone, quoted
  // escapes them as well so that the text can stand between quotes, and bytes writes a control as
  // two hex digits, \x0a where plain has \n.
  for (const Case& c : {
           Case{"plain text", EchoStyle::plain, "plain text"},
           Case{long_text, EchoStyle::plain, cut},
           Case{std::string(kEchoCharacterLimit, 'x'), EchoStyle::plain,
                std::string(kEchoCharacterLimit, 'x')},
           Case{accents, EchoStyle::plain, accents.substr(0, accents.size() - 2) + "\u2026"},
           Case{"a\0b\r\n\tc\x1b\x7f"s, EchoStyle::plain, "a\\0b\\r\\n\\tc\\u{1b}\\u{7f}"},
           Case{"C1 \u0085 and \u009b", EchoStyle::plain, "C1 \\u{85} and \\u{9b}"},
           Case{"evil\u202Etxt.exe", EchoStyle::plain, "evil\\u{202e}txt.exe"},
           Case{"\u200E\u200F\u061C\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069", EchoStyle::plain,
                "\\u{200e}\\u{200f}\\u{61c}\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{2066}\\u{2067}\\u{2068}"
                "\\u{2069}"},
           Case{"line\u2028para\u2029", EchoStyle::plain, "line\\u{2028}para\\u{2029}"},
           Case{"say \"\\hi\"", EchoStyle::plain, "say \"\\hi\""},
           Case{"say \"\\hi\"", EchoStyle::quoted, "say \\\"\\\\hi\\\""},
           Case{"bad\x01name\n", EchoStyle::bytes, "bad\\x01name\\x0a"},
           Case{"bad\xFF"
                "byte",
                EchoStyle::plain,
                "bad\xEF\xBF\xBD"
                "byte"},
       }) {
    EXPECT_EQ(echo_text(c.in, c.style), c.out) << c.in.substr(0, 40);
  }
}

TEST_F(WholeFile, OnlyRegularFilesAreReadAndNoneBeyondItsLimit) {
  const auto path = dir_ / "store.json";
  std::ofstream(path) << "0123456789";
  // The limit is inclusive: ten bytes pass a limit of 10 and fail one of 9, with an error and not
  // with the first nine bytes.
  EXPECT_EQ(*read_whole_file(path, 10), "0123456789");
  EXPECT_EQ(read_whole_file(path, 9).error(), EFBIG);
  EXPECT_EQ(*read_whole_file(path, UINT64_MAX), "0123456789");
  // A pseudo file reports no size and is read to its end, within the limit.
  const auto status = read_whole_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Name:"), std::string::npos);
  // The size reported is no help here, so the limit has to hold while the bytes come in.
  EXPECT_EQ(read_whole_file("/proc/self/status", 16).error(), EFBIG);

  // A FIFO without a writer, a device and a link to one: refused at once as
  // missing, each logged once however often it is asked for.
  struct Lines final : LogSink {
    std::vector<std::string> lines;
    void write_line(std::string_view line) override { lines.emplace_back(line); }
  } lines;
  LogSink* before = set_log_sink(&lines);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // Reading this device would never end, and the limit of UINT64_MAX used below would not stop it:
  // the refusal must come from the kind of file.
  std::filesystem::create_symlink("/dev/zero", dir_ / "zero");
  // Nine requests in all, but three log lines are expected below, one for each path.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(read_whole_file(dir_ / "fifo", UINT64_MAX).error(), ENOENT);
    EXPECT_EQ(read_whole_file(dir_ / "zero", UINT64_MAX).error(), ENOENT);
    EXPECT_EQ(read_whole_file("/dev/null", UINT64_MAX).error(), ENOENT);
  }
  // The sink is held by pointer and lines is a local, so the earlier sink goes back in before the
  // test ends.
  set_log_sink(before);
  EXPECT_EQ(lines.lines,
            (std::vector<std::string>{
                "[files] " + (dir_ / "fifo").string() + " is a FIFO, not a regular file; it is not read",
                "[files] " + (dir_ / "zero").string() +
                    " is a character device, not a regular file; it is not read",
                "[files] /dev/null is a character device, not a regular file; it is not read"}));
}

TEST_F(WholeFile, AFileOpenedAsListedIsStillOnlyARegularFile) {
  // What a listing showed as a regular file may have been replaced since:
  // by a FIFO (not waited on), a link to a device (looked at before it is
  // opened), a folder, or nothing.
  std::ofstream(dir_ / "manifest.acf") << "0123456789";
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir_ / "zero");
  std::filesystem::create_symlink(dir_ / "manifest.acf", dir_ / "link");
  std::filesystem::create_directory(dir_ / "folder");
  struct Case {
    std::string name;
    int error;  // 0: read
  };
  // A link to a regular file is read like the file itself. A folder and a missing name are plain
  // errors and leave no log line; only the FIFO and the device are reported.
  const Case cases[] = {
      {"manifest.acf", 0}, {"link", 0},        {"fifo", ENOENT},
      {"zero", ENOENT},    {"folder", EISDIR}, {"gone", ENOENT},
  };
  struct Lines final : LogSink {
    std::vector<std::string> lines;
    void write_line(std::string_view line) override { lines.emplace_back(line); }
  } lines;
  LogSink* before = set_log_sink(&lines);
  RefusedFiles refused;
  for (const Case& c : cases) {
    const auto path = (dir_ / c.name).string();
    // The last argument is the name used in the log: the lines expected below say "fifo" and
    // "zero", not the whole path.
    auto file = open_listed_file(path.c_str(), refused, c.name);
    if (c.error == 0) {
      ASSERT_TRUE(file) << c.name;
      EXPECT_EQ(file->size(), 10U) << c.name;
      EXPECT_EQ(file->read_all(UINT64_MAX).value_or(""), "0123456789") << c.name;
      // The flag is the trace of an open that does not wait, which is what keeps a FIFO put in
      // place of the file from blocking the caller. Reads of a regular file are not affected by
      // it.
      const int flags = ::fcntl(file->fd(), F_GETFL);
      EXPECT_NE(flags & O_NONBLOCK, 0) << c.name;
    } else {
      ASSERT_FALSE(file) << c.name;
      EXPECT_EQ(file.error(), c.error) << c.name;
    }
  }
  set_log_sink(before);
  EXPECT_EQ(lines.lines,
            (std::vector<std::string>{"[files] fifo is a FIFO, not a regular file; it is not read",
                                      "[files] zero is a character device, not a regular file; it is "
                                      "not read"}));
}

TEST_F(WholeFile, TheFilesWrittenAndTheDataFolderAreTheUsersOnly) {
  // Pinned because the expected modes depend on it: under 022 a file made with the usual 0666
  // would end up as 0644 and be noticed, while 0755 comes through whole. The umask belongs to the
  // whole process, so it is put back at the end.
  const mode_t umask_before = ::umask(022);
  const auto path = dir_ / "clips.json";
  ASSERT_TRUE(write_file_atomically(path, "[]"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The mode comes from this call and not from the file being replaced, which was 0600 until now.
  ASSERT_TRUE(write_file_atomically(path, "#!", 0755));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Made private when it is made, and when it was there with another mode.
  const auto made = dir_ / "new" / "com.quorlane.pc";
  ASSERT_TRUE(make_private_folder(made));
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  // The wider mask also takes in the setuid, setgid and sticky bits, so none of them may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(made.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "a parent it made is private too";
  const auto existing = dir_ / "existing";
  std::filesystem::create_directory(existing);
  // Set by chmod, which the umask does not touch, so the folder surely starts out open to others
  // before it is tightened.
  ASSERT_EQ(::chmod(existing.c_str(), 0755), 0);
  ASSERT_TRUE(make_private_folder(existing));
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A file in the way is no folder.
  ASSERT_TRUE(write_file_atomically(dir_ / "plain", "x"));
  const auto blocked = make_private_folder(dir_ / "plain" / "below");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("Not a directory (os error 20)"), std::string::npos) << blocked.error();
  ::umask(umask_before);
}

TEST_F(WholeFile, TheDesktopFolderComesFromTheUserDirsFile) {
  EXPECT_EQ(desktop_dir("/home/p", dir_), "/home/p/Desktop");  // no user-dirs.dirs
  struct Case {
    const char* line;
    const char* want;
  };
  // $HOME stands for the home folder passed in, and an absolute path is taken as it is. A value of
  // $HOME alone does not make the home folder the desktop: it falls back to Desktop, as does a
  // line that is commented out.
  for (const Case& c : {Case{"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"", "/home/p/Schreibtisch"},
                        Case{"XDG_DESKTOP_DIR=\"/data/desk\"", "/data/desk"},
                        Case{"XDG_DESKTOP_DIR=\"$HOME\"", "/home/p/Desktop"},
                        Case{"# XDG_DESKTOP_DIR=\"/no\"", "/home/p/Desktop"}}) {
    // Each round overwrites the file, and the stream is a temporary that closes at the end of the
    // statement, so the text is on file before desktop_dir looks. The music line shows that other
    // keys are passed over.
    std::ofstream(dir_ / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"$HOME/Music\"\n" << c.line << "\n";
    EXPECT_EQ(desktop_dir("/home/p", dir_), c.want) << c.line;
  }
}

TEST_F(WholeFile, WritesReplaceTheFileAndLeaveNoTemporaryBehind) {
  const auto path = dir_ / "store.json";
  EXPECT_EQ(read_whole_file(path, UINT64_MAX).error(), ENOENT);
  ASSERT_TRUE(write_file_atomically(path, "first"));
  // The length is given because a plain C string would end at the NUL: all seven bytes must come
  // back.
  ASSERT_TRUE(write_file_atomically(path, std::string("se\0cond", 7)));
  EXPECT_EQ(*read_whole_file(path, UINT64_MAX), std::string("se\0cond", 7));
  ASSERT_TRUE(write_file_atomically(path, ""));
  EXPECT_EQ(*read_whole_file(path, UINT64_MAX), "");
  // Three writes later only the target is left; a forgotten temporary would show here, since
  // names() lists hidden files too.
  EXPECT_EQ(names(), std::vector<std::string>{"store.json"});
  EXPECT_EQ(read_whole_file(dir_, UINT64_MAX).error(), EISDIR);
}

TEST_F(WholeFile, AFailedWriteNamesTheFileAndKeepsTheOldContent) {
  const auto path = dir_ / "store.json";
  ASSERT_TRUE(write_file_atomically(path, "old"));
  // The target is a folder that is not empty: the rename cannot replace it.
  std::filesystem::create_directory(dir_ / "busy");
  std::filesystem::create_directory(dir_ / "busy" / "inside");
  const auto failed = write_file_atomically(dir_ / "busy", "new");
  ASSERT_FALSE(failed);
  // rfind from position 0 finds the text only at the very start, so this asks for a prefix: the
  // step that failed, then the file.
  EXPECT_EQ(failed.error().rfind("replace " + (dir_ / "busy").string() + ": ", 0), 0u) << failed.error();
  // The temporary was complete when the rename failed, and it must be gone all the same.
  EXPECT_EQ(names(), (std::vector<std::string>{"busy", "store.json"}));

  // Here it fails earlier: without the parent folder not even the temporary can be made.
  const auto missing = write_file_atomically(dir_ / "no-such-folder" / "x.json", "new");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory (os error 2)"), std::string::npos)
      << missing.error();
  EXPECT_EQ(*read_whole_file(path, UINT64_MAX), "old");
}

TEST_F(WholeFile, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewFileWhole) {
  const auto path = dir_ / "store.json";
  // Both contents have the same length and share no byte, so a mix of the two shows in the
  // comparison though the size would look right.
  const std::string a(256 * 1024, 'a');
  const std::string b(256 * 1024, 'b');
  ASSERT_TRUE(write_file_atomically(path, a));
  // The wait before the kill grows from 1 ms by 0.7 ms a round, up to 14.3 ms in the last, so that
  // the kills land at different points of a write.
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child writes until it is killed and so never returns into the test runner it was
      // forked from. It starts with b because the file holds a.
      for (int i = 0;; ++i) (void)write_file_atomically(path, i % 2 == 0 ? b : a);
    }
    ::usleep(static_cast<useconds_t>(1000 + round * 700));
    ::kill(child, SIGKILL);
    // Waiting for the child comes before the read: once it is reaped, no write of its own can
    // still change the file.
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto seen = read_whole_file(path, UINT64_MAX);
    ASSERT_TRUE(seen);
    // Compared inside ASSERT_TRUE so that a failure prints the size and not 256 KiB of letters.
    ASSERT_TRUE(*seen == a || *seen == b) << "round " << round << ": " << seen->size() << " bytes";
  }
}

TEST_F(WholeFile, StaleTemporariesOfDeadWritersAreRemovedAndNothingElse) {
  const auto path = dir_ / "store.json";
  ASSERT_TRUE(write_file_atomically(path, "kept"));
  // A writer that is gone: a child that has exited and been reaped.
  const std::string dead = std::to_string(quorlane::testing::dead_process_id());
  // The parent of the test process stands for a writer that still runs.
  const std::string alive = std::to_string(::getppid());
  // Only the first two names fit in full: a dot, the target's name, .tmp-, a process id that is
  // gone, and a counter. Each of the others misses in one respect: a live process, another target,
  // no counter, an id that is no number, no leading dot.
  for (const std::string& name : std::vector<std::string>{
           ".store.json.tmp-" + dead + "-0", ".store.json.tmp-" + dead + "-17",
           ".store.json.tmp-" + alive + "-3", ".other.json.tmp-" + dead + "-0", ".store.json.tmp-" + dead,
           ".store.json.tmp-x-1", "store.json.tmp-" + dead + "-2"}) {
    std::ofstream(dir_ / name) << "partial";
  }
  EXPECT_EQ(remove_stale_temporaries(path), 2U);
  const std::vector<std::string> expected = {".other.json.tmp-" + dead + "-0",
                                             ".store.json.tmp-" + alive + "-3",
                                             ".store.json.tmp-" + dead,
                                             ".store.json.tmp-x-1",
                                             "store.json",
                                             "store.json.tmp-" + dead + "-2"};
  auto want = expected;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(), want);
  EXPECT_EQ(read_whole_file(path, UINT64_MAX).value_or(""), "kept");
}

TEST_F(WholeFile, AnUnlockedTemporaryThatHasBeenQuietIsStaleWhoeverHoldsItsProcessId) {
  // A process id in the name may belong to another process by now (ids are
  // reused), or to this one in an earlier life (a sandbox hands the program
  // the same id at every start). A writer at work holds its file locked.
  const auto path = dir_ / "store.json";
  const std::string self = std::to_string(::getpid());
  const std::string other = std::to_string(::getppid());
  struct Case {
    std::string name;
    bool old;     // last changed an hour ago
    bool locked;  // held by a writer at work
    bool removed;
  };
  // Age and lock decide, not the process id: only files that are both old and unlocked go. The
  // fresh unlocked one stays because a writer makes its file first and locks it a moment later.
  const Case cases[] = {
      {".store.json.tmp-" + other + "-1", true, false, true},
      {".store.json.tmp-" + self + "-2", true, false, true},
      {".store.json.tmp-" + self + "-3", false, false, false},  // made a moment ago
      {".store.json.tmp-" + other + "-4", true, true, false},
      {".store.json.tmp-" + self + "-5", true, true, false},
  };
  std::vector<int> locks;
  for (const Case& c : cases) {
    std::ofstream(dir_ / c.name) << "partial";
    if (c.old) {
      // An hour back for access and change time alike, so that the file counts as quiet without
      // the test having to wait.
      const timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / c.name).c_str(), times, 0), 0);
    }
    if (c.locked) {
      // A flock lock belongs to the open file, not to the process, so a lock taken here also holds
      // against another open of the same file in this process. The descriptor is kept because
      // closing it would drop the lock.
      locks.push_back(::open((dir_ / c.name).c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(locks.back(), LOCK_EX | LOCK_NB), 0);
    }
  }
  EXPECT_EQ(remove_stale_temporaries(path), 2U);
  for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(dir_ / c.name), !c.removed) << c.name;
  // Closed only after the sweep and its checks, as the locks have to last through both.
  for (const int fd : locks) ::close(fd);
}

TEST_F(WholeFile, OnlyRegularFilesOfThePatternAreTaken) {
  // Of a writer that is gone, yet no temporary of ours: a pipe (opening it
  // must not wait for a writer) and a link, whose target stays.
  const auto path = dir_ / "store.json";
  const std::string dead = std::to_string(quorlane::testing::dead_process_id());
  ASSERT_EQ(::mkfifo((dir_ / (".store.json.tmp-" + dead + "-0")).c_str(), 0600), 0);
  std::ofstream(dir_ / "target") << "kept";
  std::filesystem::create_symlink(dir_ / "target", dir_ / (".store.json.tmp-" + dead + "-1"));
  EXPECT_EQ(remove_stale_temporaries(path), 0U);
  // The pipe, the link and its target; store.json itself was never written in this test.
  EXPECT_EQ(names().size(), 3U);
  EXPECT_EQ(read_whole_file(dir_ / "target", UINT64_MAX).value_or(""), "kept");
}

TEST_F(WholeFile, AWriterStoppedInTheMiddleKeepsItsTemporaryUntilItIsKilled) {
  const auto path = dir_ / "store.json";
  // Large enough that a write takes a while, which gives the stops below a fair chance to hit one
  // under way.
  const std::string big(8 * 1024 * 1024, 'b');
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) (void)write_file_atomically(path, big);
  }
  // Stop it at a moment its temporary file exists and is locked (not in
  // the instant between making the file and locking it).
  const auto locked = [&](const std::string& name) {
    const int fd = ::open((dir_ / name).c_str(), O_RDONLY | O_CLOEXEC);
    // Tries to take the lock without waiting: a refusal means that the writer has it. If the try
    // succeeds, closing the descriptor gives the lock back at once, so the probe does not get in
    // the writer's way.
    const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) ::close(fd);
    return held;
  };
  bool caught = false;
  for (int attempt = 0; attempt < 2000 && !caught; ++attempt) {
    ::usleep(500);
    ::kill(child, SIGSTOP);
    // WUNTRACED lets waitpid return when the child has stopped and not just when it has ended.
    // Only then does the folder hold still while it is looked at.
    int status = 0;
    ::waitpid(child, &status, WUNTRACED);
    // Two names mean that store.json exists and a write is under way. The count is checked first
    // because it also makes names()[0] valid; the dot sorts the temporary to the front.
    caught = names().size() == 2 && locked(names()[0]);
    if (!caught) ::kill(child, SIGCONT);
  }
  ASSERT_TRUE(caught) << "the writer was never stopped in the middle of a write";
  // Made a moment ago or not: a writer that is alive and at work keeps it,
  // however long it has been quiet.
  const std::string temp = names()[0];
  // Made to look an hour old so that its age cannot be what protects it: only the writer's lock is
  // left to do that.
  const timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / temp).c_str(), times, 0), 0);
  EXPECT_EQ(remove_stale_temporaries(path), 0U);
  EXPECT_EQ(names().size(), 2U);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The kernel dropped the lock when the writer died, so the same file that was kept a moment ago
  // now counts as stale.
  EXPECT_EQ(remove_stale_temporaries(path), 1U);
  EXPECT_EQ(names(), std::vector<std::string>{"store.json"});
}

TEST_F(WholeFile, AFolderOfFreshNamesIsSweptOfEveryStaleTemporary) {
  // Files written once under fresh names (screenshots): the temporaries of
  // any of them whose writer is gone, and nothing else.
  const std::string dead = std::to_string(quorlane::testing::dead_process_id());
  const std::string alive = std::to_string(::getppid());
  // The second name holds the pattern twice. The last one counts: its writer is the dead process
  // with counter 7, and ".x.tmp-1-2" is just the name of the file that was being written.
  const std::vector<std::string> stale = {".a1b2.png.tmp-" + dead + "-0", ".x.tmp-1-2.tmp-" + dead + "-7"};
  // Kept, in order: a live writer, a finished file, no file name before .tmp-, no leading dot, no
  // counter, and an id that is no number.
  const std::vector<std::string> kept = {".c3d4.png.tmp-" + alive + "-1", "e5.png",
                                         ".tmp-" + dead + "-0",           "f6.png.tmp-" + dead + "-0",
                                         ".g7.png.tmp-" + dead,           ".h8.png.tmp-x-0"};
  for (const auto& name : stale) std::ofstream(dir_ / name) << "half";
  for (const auto& name : kept) std::ofstream(dir_ / name) << "kept";
  EXPECT_EQ(remove_stale_temporaries_in(dir_), stale.size());
  auto want = kept;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(), want);
}

TEST_F(WholeFile, ADamagedFileIsSetAsideUnderAFreeNameWithItsBytes) {
  const auto path = dir_ / "store.json";
  { std::ofstream(path) << "not json"; }
  // The time is handed in and becomes part of the name, so the test can ask for the same moment
  // twice.
  const auto first = set_aside_damaged_file(path, 1700000000123);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->filename(), "store.json.damaged-1700000000123");
  // The file is moved, not copied: its old name is free for a new store.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(read_whole_file(*first, UINT64_MAX).value_or(""), "not json");

  // The same moment again: the first copy stays and the second gets a number.
  { std::ofstream(path) << "again"; }
  const auto second = set_aside_damaged_file(path, 1700000000123);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->filename(), "store.json.damaged-1700000000123-1");
  EXPECT_EQ(read_whole_file(*first, UINT64_MAX).value_or(""), "not json");
  EXPECT_EQ(read_whole_file(*second, UINT64_MAX).value_or(""), "again");

  const auto missing = set_aside_damaged_file(dir_ / "gone.json", 1);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("set aside"), std::string::npos) << missing.error();
}

// F_GETFD only asks about the descriptor and fails if the number is closed. The answer holds just
// until another open reuses the number, so it is asked right after the close in question.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, ClosesWhatItHoldsOnceAndHandsItOnWhenMoved) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const int read_end = ends[0];
  const int write_end = ends[1];
  {
    Fd held(read_end);
    Fd moved(std::move(held));
    EXPECT_FALSE(held.valid());
    EXPECT_EQ(moved.get(), read_end);
    Fd target(write_end);
    target = std::move(moved);  // the write end it held is closed
    EXPECT_FALSE(is_open(write_end));
    EXPECT_TRUE(is_open(read_end));
    EXPECT_EQ(target.get(), read_end);
  }
  // All three holders are gone by now, but only target still owned the descriptor; the two that
  // were moved from had nothing left to close.
  EXPECT_FALSE(is_open(read_end));

  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  {
    Fd kept(ends[0]);
    // release gives the number back without closing it, so from here on the test owns it and has
    // to close it by hand at the end.
    EXPECT_EQ(kept.release(), ends[0]);
    Fd closed(ends[1]);
    EXPECT_TRUE(closed.close());
    EXPECT_FALSE(closed.valid());
    EXPECT_FALSE(closed.close());  // nothing held: nothing was closed
  }
  EXPECT_TRUE(is_open(ends[0]));
  EXPECT_FALSE(is_open(ends[1]));
  ::close(ends[0]);
}

// A write into a pipe that a slow reader drains is cut short, or
// interrupted before any byte, by a timer signal that does not restart it.
TEST(WriteAll, EveryByteArrivesInOrderThroughShortAndInterruptedWrites) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);
  // Far more than a pipe holds, so the writer has to wait for the reader again and again, and
  // those waits are where the signal can cut in.
  std::string bytes(4 * 1024 * 1024, '\0');
  // i * 7 alone repeats every 256 bytes, so a lost or swapped block would go unseen. The second
  // term shifts each block of 4096 by one: byte 0 is 0, byte 4096 is 1.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);

  std::string received;
  std::thread reader([&] {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    // A timer signal goes to any one thread that does not block it. With the reader out of the way
    // it lands on the thread that writes.
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Zero is the end of the data and comes once the write end is closed.
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
      // A short pause about every 256 KiB, when the total has just passed a multiple of it, lets
      // the pipe fill up and the writer block.
      if (received.size() % (256 * 1024) < sizeof buffer)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  struct sigaction tick {};
  // It does nothing but has to be there: by default SIGALRM ends the process, and an ignored
  // signal would not interrupt the write.
  tick.sa_handler = [](int) {};
  sigemptyset(&tick.sa_mask);
  tick.sa_flags = 0;  // no SA_RESTART: the write comes back short or with EINTR
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGALRM, &tick, &before), 0);
  // First after 200 microseconds and then every 200, so a transfer of this size meets many of
  // them.
  const itimerval every{{0, 200}, {0, 200}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);
  const auto written = write_all(write_end.get(), bytes);
  const itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &before, nullptr);
  // Must come before the join: the reader stops at the end of the data, which it cannot reach
  // while the write end is open.
  write_end.reset();
  reader.join();

  ASSERT_TRUE(written) << written.error();
  // received belongs to the reader thread until the join, so it is looked at only now. The size
  // goes first because it says more about a loss than the comparison below, which avoids printing
  // 4 MiB.
  ASSERT_EQ(received.size(), bytes.size());
  EXPECT_TRUE(received == bytes);
}

TEST(WriteAll, AFailureAnswersTheOsErrorText) {
  // Writing to a descriptor opened for reading fails with EBADF, even though the device itself
  // would take the bytes.
  const Fd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only.valid());
  const auto written = write_all(read_only.get(), "bytes");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), os_error_text(EBADF));
  EXPECT_TRUE(write_all(read_only.get(), ""));  // nothing to write: no call at all
}

// Linux keeps 16 bytes for a thread name with the closing NUL, which leaves 15: "exactly-fifteen"
// just fits, and both long names end up the same.
TEST(ThreadName, LongNamesAreCutToWhatLinuxKeeps) {
  EXPECT_EQ(kernel_thread_name("quorlane-detection"), "quorlane-detect");
  EXPECT_EQ(kernel_thread_name("quorlane-detection-fswatch"), "quorlane-detect");
  EXPECT_EQ(kernel_thread_name("short"), "short");
  EXPECT_EQ(kernel_thread_name("exactly-fifteen"), "exactly-fifteen");
  // Never in the middle of a character: "✓" takes bytes 14 to 16.
  EXPECT_EQ(kernel_thread_name("quorlane-tick-\xE2\x9C\x93"), "quorlane-tick-");

  std::string seen;
  // Done in a thread of its own so that the test runner's thread keeps its name; the join comes
  // before seen is read.
  std::thread([&] {
    set_current_thread_name("quorlane-detection-init");
    // pthread_getname_np refuses a buffer shorter than 16 bytes.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
  }).join();
  EXPECT_EQ(seen, "quorlane-detect");
}

}  // namespace
}  // namespace quorlane::platform
