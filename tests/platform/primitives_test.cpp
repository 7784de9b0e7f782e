/*
 * Checks small building blocks by exact value: a lock that remembers when its holder left by an
 * exception, error texts, clock readings, log stamps and lines, and bounded unpacking. The lock
 * tests read the mark through a later guard, since what matters is what a release leaves behind.
 * The log tests change state of the whole process (TZ, file descriptor 2, the installed sink), so
 * they set it back or clear it once the checks that need it are done.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/gzip.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/poisonable.hpp"
#include "platform/time.hpp"
#include "support/gzip_data.hpp"

namespace quorlane::platform {
namespace {

TEST(Poisonable, NormalReleaseLeavesValueHealthy) {
  Poisonable<int> value(1);
  {
    // The block ends this guard before the lock is taken again, so the second guard shows what an
    // ordinary release left behind.
    auto guard = value.lock();
    EXPECT_FALSE(guard.poisoned());
    *guard = 2;
  }
  auto guard = value.lock();
  EXPECT_FALSE(guard.poisoned());
  EXPECT_EQ(*guard, 2);
}

TEST(Poisonable, ReleaseDuringUnwindingPoisonsForLaterHolders) {
  Poisonable<std::vector<int>> value;
  // The guard dies while the exception unwinds, after the push_back, so the vector keeps its 7 and
  // is marked poisoned.
  EXPECT_THROW(
      {
        auto guard = value.lock();
        guard->push_back(7);
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  EXPECT_TRUE(value.is_poisoned());
  auto guard = value.lock();
  EXPECT_TRUE(guard.poisoned());
  // The value is still there for holders that choose to use it.
  ASSERT_EQ(guard->size(), 1u);
  EXPECT_EQ((*guard)[0], 7);
}

TEST(Poisonable, PoisonStaysUntilCleared) {
  Poisonable<int> value;
  try {
    auto guard = value.lock();
    // An int rather than a std::exception: the mark depends on unwinding, not on what was thrown.
    throw 1;
  } catch (int) {
  }
  { EXPECT_TRUE(value.lock().poisoned()); }
  {
    // The check just above locked and released normally, yet the mark is still there; a clean
    // release does not remove it.
    auto guard = value.lock();
    EXPECT_TRUE(guard.poisoned());
    guard.clear_poison();
    EXPECT_FALSE(guard.poisoned());
  }
  EXPECT_FALSE(value.lock().poisoned());
}

TEST(Poisonable, TryLockTakesOnlyAFreeLockAndSeesItsPoison) {
  Poisonable<int> value(1);
  {
    auto held = value.lock();
    // The attempt comes from a second thread, so it meets a lock that another holder has. Joining
    // inside the block keeps `held` alive until the attempt is over.
    std::thread other([&] { EXPECT_FALSE(value.try_lock().has_value()) << "another holder has it"; });
    other.join();
  }
  try {
    // An optional guard: `*taken` is the guard and `**taken` the value under it.
    auto taken = value.try_lock();
    ASSERT_TRUE(taken.has_value());
    EXPECT_FALSE(taken->poisoned());
    **taken = 2;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto again = value.try_lock();
  ASSERT_TRUE(again.has_value()) << "a guard from try_lock releases the lock";
  EXPECT_TRUE(again->poisoned()) << "and poisons it when released while unwinding";
  EXPECT_EQ(**again, 2);
}

// A guard taken and released inside a destructor that runs while another
// exception unwinds did not fail itself and must not poison.
struct LocksInDestructor {
  // Not owned; the value must outlive this object, because the destructor still locks it.
  Poisonable<int>* target;
  ~LocksInDestructor() {
    auto guard = target->lock();
    *guard += 1;
  }
};

TEST(Poisonable, GuardTakenDuringUnwindingAndReleasedNormallyDoesNotPoison) {
  Poisonable<int> value(0);
  try {
    // Destroyed while the error unwinds, so one exception is in flight both when the guard is
    // taken and when it is released. Asking at release merely whether an exception is in flight
    // would poison here.
    LocksInDestructor helper{&value};
    throw std::runtime_error("unrelated failure");
  } catch (const std::runtime_error&) {
  }
  auto guard = value.lock();
  EXPECT_FALSE(guard.poisoned());
  // The 1 proves that the destructor ran and its change was kept.
  EXPECT_EQ(*guard, 1);
}

TEST(Poisonable, ExcludesConcurrentHolders) {
  Poisonable<long> counter(0);
  std::vector<std::thread> threads;
  // Read and write are separate steps under one guard, so an overlap of two holders would lose an
  // increment and leave less than 8 * 10000 = 80000.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        auto guard = counter.lock();
        *guard = *guard + 1;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(*counter.lock(), 80000);
}

TEST(OsError, TextNamesMessageAndCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(std::error_code(ENOENT, std::system_category())),
            "No such file or directory (os error 2)");
  // Set directly before the call that reads it, as library calls in between may change errno.
  errno = ENOTDIR;
  EXPECT_EQ(last_os_error_text(), "Not a directory (os error 20)");
}

TEST(Time, MillisecondsSinceEpochAndZeroBeforeIt) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  struct Case {
    system_clock::time_point at;
    std::int64_t want;
  };
  // Part milliseconds are cut (1999 microseconds give 1), and times before the epoch give 0 rather
  // than a negative count.
  const Case cases[] = {
      {epoch, 0},
      {epoch + milliseconds(1), 1},
      {epoch + microseconds(1999), 1},
      {epoch + seconds(1'700'000'000), 1'700'000'000'000},
      {epoch - milliseconds(1), 0},
      {epoch - hours(24 * 365), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(millis_since_epoch(c.at), c.want);

  // Both outer readings are cut to milliseconds too, so the bounds hold even when the three calls
  // fall within one millisecond.
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto now = now_millis();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(LogStamp, TheLocalTimeToTheMillisecond) {
  using namespace std::chrono;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const system_clock::time_point epoch{};
  EXPECT_EQ(log_stamp(epoch), "00:00:00.000 ");
  EXPECT_EQ(log_stamp(epoch + hours(13) + minutes(4) + seconds(5) + microseconds(678'999)), "13:04:05.678 ")
      << "milliseconds cut, not rounded";
  // One millisecond before midnight must borrow from the previous day; cutting toward zero would
  // leave second 0 with a negative remainder.
  EXPECT_EQ(log_stamp(epoch - milliseconds(1)), "23:59:59.999 ") << "before the epoch";
  ::setenv("TZ", "UTC-2", 1);  // two hours east
  ::tzset();
  // 23:00 UTC plus two hours passes midnight and wraps to 01:00.
  EXPECT_EQ(log_stamp(epoch + hours(23)), "01:00:00.000 ");
  ::unsetenv("TZ");
  ::tzset();
}

// What log_line wrote to standard error while `write` ran.
std::string standard_error_of(const std::function<void()>& write) {
  // Text buffered earlier has to reach the real standard error before descriptor 2 is pointed
  // elsewhere.
  std::fflush(stderr);
  // A writable array, since mkstemp replaces the X's in place.
  char name[] = "/tmp/quorlane-log-XXXXXX";
  const int file = ::mkstemp(name);
  const int saved = ::dup(2);
  ::dup2(file, 2);
  write();
  // Flushed while descriptor 2 still leads to the file; later, the text would miss the capture.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string text(4096, '\0');
  // Writing moved the file's offset to its end, so pread names offset 0 itself. A failed read (-1)
  // becomes an empty text, and text past 4096 bytes is not returned.
  text.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(file, text.data(), text.size(), 0))));
  ::close(file);
  ::unlink(name);
  return text;
}

TEST(LogLine, EveryLineOnStandardErrorBeginsWithTheTimeASinkGetsTheText) {
  const std::regex stamped(R"(\d\d:\d\d:\d\d\.\d\d\d \[a\] one\n\d\d:\d\d:\d\d\.\d\d\d \[a\] two\n)"
                           R"(\d\d:\d\d:\d\d\.\d\d\d \[b\] three\n)");
  const std::string said = standard_error_of([] {
    log_line("[a] one\n[a] two\n");  // a text of lines, its last line feed its end
    log_line("[b] three");
  });
  // regex_match needs the whole text to fit, so a stray empty line or a missing line feed after
  // "three" fails.
  EXPECT_TRUE(std::regex_match(said, stamped)) << said;

  struct Lines final : LogSink {
    std::vector<std::string> got;
    void write_line(std::string_view line) override { got.emplace_back(line); }
  } sink;
  // The former sink is kept and put back before `sink` goes out of scope, so the logger is not
  // left with a pointer to a dead local.
  LogSink* before = set_log_sink(&sink);
  const std::string none = standard_error_of([] { log_line("[c] four\n[c] five"); });
  set_log_sink(before);
  EXPECT_EQ(none, "");
  EXPECT_EQ(sink.got, (std::vector<std::string>{"[c] four", "[c] five"}));
}

TEST(Gunzip, WhatGzipPacksWithinItsCap) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  const std::string packed = testing::gzip_data(big);
  // The cap is inclusive: an output of exactly big.size() bytes passes, and one byte less is the
  // first failing case below.
  EXPECT_EQ(gunzip(packed, big.size()), big);
  EXPECT_EQ(gunzip(testing::gzip_data("a") + testing::gzip_data("bc"), 10), "abc")
      << "members one after another";
  // A packed empty text is valid even under a cap of 0, unlike the input of no bytes at all below.
  EXPECT_EQ(gunzip(testing::gzip_data(""), 0), "");

  struct Case {
    const char* what;
    std::string packed;
    std::uint64_t limit;
    std::string error;
  };
  std::string damaged = packed;
  // A gzip member ends in four checksum bytes and four length bytes, so the sixth byte from the
  // end lies in the checksum.
  damaged[damaged.size() - 6] ^= 0x55;  // the checksum
  const Case cases[] = {
      {"past the cap", packed, big.size() - 1,
       "gzip: unpacks to more than " + std::to_string(big.size() - 1) + " bytes"},
      {"cut off", packed.substr(0, packed.size() / 2), big.size(), "gzip: the data ends early"},
      {"damaged", damaged, big.size(), "gzip: incorrect data check"},
      {"not gzip", R"({"game": {}})", 100, "gzip: incorrect header check"},
      {"nothing", "", 100, "gzip: no data"},
  };
  for (const Case& c : cases) {
    const auto got = gunzip(c.packed, c.limit);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace quorlane::platform
