// Starting an application: the single-instance guard between a running
// instance (this test's application) and later starts (threads that hand
// over like a second process would), and a setup hook that fails.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "framework/app.hpp"
#include "framework/single_instance.hpp"
#include "support/log_stamp.hpp"
#include "support/scoped_env.hpp"

namespace quorlane::framework {
namespace {

namespace fs = std::filesystem;

// Made on the first call and never deleted, so it outlives the tests that use it. QCoreApplication
// keeps references to argc and argv, which therefore have to be static as well.
QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "single-instance-test";
  static char* argv[] = {name, nullptr};
  static auto* app = new QCoreApplication(argc, argv);
  return *app;
}

// Runs the event loop until `done` holds (bounded); whether it did.
bool spin_until(const std::function<bool()>& done) {
  // The condition is checked between slices of about 5 ms for up to 15 seconds, and once more at
  // the end in case the last slice fulfilled it. It is called many times, so it must not change
  // anything.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!done() && std::chrono::steady_clock::now() < until) {
    // Requests reach the application's handler while an event loop runs on this thread. The timer
    // ends the loop after each slice so that the condition gets its turn.
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return done();
}

// Runs the event loop until the future is ready (bounded).
template <class T>
T spin_until(std::future<T>& future) {
  (void)spin_until(
      [&] { return future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
  // get() takes the value out of the future, so a future can be passed here only once.
  return future.get();
}

// Plays both sides of the guard in one process: start() builds an instance whose handler records
// its calls in calls_, and the tests act as the other side from threads or with a lock and socket
// made by hand. Tests may point socket_ elsewhere before they call start().
class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    application();
    // Short, so that the socket's path fits a Unix socket.
    static int made = 0;
    // The counter gives every test of this process a folder of its own, so no lock or socket is
    // carried over from the test before.
    dir_ = fs::temp_directory_path() /
           ("quorlane-single-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
    fs::create_directories(dir_);
    socket_ = dir_ / "com.quorlane.test.instance";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    // The folder runtime_folder_of makes lies beside dir_, not in it, so it is removed separately.
    // For tests that made none this does nothing.
    fs::remove_all(fs::temp_directory_path() / ("qsi-" + std::to_string(::getpid())), ignored);
  }

  // Builds an application with the guard as its only plugin. A result with a value holds either an
  // application to run or the exit code of a start that must end; a missing value means that the
  // build failed. Called a second time with the same socket_, it plays a later start.
  std::expected<Builder::Built, std::string> start(std::vector<std::string> args,
                                                   SingleInstanceOptions options = {}) {
    Builder builder;
    builder.plugin(single_instance_plugin(
        socket_, std::move(args), "/first/cwd",
        [this](AppHandle, std::vector<std::string> a, std::string cwd) {
          // The lock lets the test read the calls whatever thread delivers them.
          std::lock_guard hold(mutex_);
          calls_.emplace_back(std::move(a), std::move(cwd));
        },
        options));
    AppConfig config;
    config.identifier = "com.quorlane.test";
    // The name by which the messages on stderr call the program.
    config.product_name = "Quorlane Test";
    config.data_dir = dir_ / "data";
    return builder.build(std::move(config));
  }

  // The hand-overs the instance was called with so far.
  std::size_t calls() {
    // Takes the lock itself, and the mutex is not recursive: a test that reads calls_ under its
    // own lock must have made its last call to calls() before.
    std::lock_guard hold(mutex_);
    return calls_.size();
  }

  fs::path dir_;
  fs::path socket_;
  std::mutex mutex_;
  // Arguments and working folder of each hand-over, in the order they arrived.
  std::vector<std::pair<std::vector<std::string>, std::string>> calls_;
};

TEST_F(SingleInstance, ALaterStartHandsOverAndTheFirstIsCalled) {
  auto first = start({"quorlane"});
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(first->app != nullptr);
  EXPECT_FALSE(first->exit_code.has_value());
  EXPECT_TRUE(fs::exists(socket_));

  // Runs on a thread because it waits for the instance's answer while this thread runs the
  // instance's event loop. The argument with a space shows that arguments arrive one by one, not
  // as a joined line.
  auto later = std::async(std::launch::async, [&] {
    return hand_over_to_running_instance(socket_, {"quorlane", "--x", "a b"}, "/second/cwd");
  });
  EXPECT_TRUE(spin_until(later));
  ASSERT_TRUE(spin_until([&] { return calls() == 1; }));
  std::lock_guard hold(mutex_);
  EXPECT_EQ(calls_[0].first, (std::vector<std::string>{"quorlane", "--x", "a b"}));
  EXPECT_EQ(calls_[0].second, "/second/cwd");
}

TEST_F(SingleInstance, ALaterStartIsAnsweredWhileTheInstanceIsStillOnItsWay) {
  // The instance has its claim and builds nothing yet (its context, its
  // toolkit): later starts are answered at once all the same.
  auto claim = claim_single_instance(socket_, {"quorlane"}, "/first/cwd", "Quorlane Test");
  // No application exists yet, only the claim on the socket.
  ASSERT_TRUE(claim.has_value()) << claim.error();
  ASSERT_FALSE(claim->exit_code());
  for (const char* arg : {"--one", "--two"}) {
    const auto began = std::chrono::steady_clock::now();
    // This thread is held in the call and runs no event loop, so the answer cannot depend on one.
    // Exit code 0 means that the request was taken over, and the bound below that it was not a
    // matter of waiting out a time limit.
    auto later = claim_single_instance(socket_, {"quorlane", arg}, "/later", "Quorlane Test");
    ASSERT_TRUE(later.has_value()) << later.error();
    EXPECT_EQ(later->exit_code(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  }
  // The two requests were accepted, but there is no handler yet to call: they must be kept until
  // one exists.
  EXPECT_EQ(calls(), 0u);
  // Once the application runs, the requests reach it, in order.
  Builder builder;
  // The plugin takes over the claim made above instead of making its own, and with it the requests
  // that are waiting.
  builder.plugin(single_instance_plugin(std::move(claim),
                                        [this](AppHandle, std::vector<std::string> a, std::string cwd) {
                                          std::lock_guard hold(mutex_);
                                          calls_.emplace_back(std::move(a), std::move(cwd));
                                        }));
  AppConfig config;
  config.identifier = "com.quorlane.test";
  config.data_dir = dir_ / "data";
  auto built = builder.build(std::move(config));
  ASSERT_TRUE(built.has_value()) << built.error();
  ASSERT_NE(built->app, nullptr);
  ASSERT_TRUE(spin_until([&] { return calls() == 2; }));
  std::lock_guard hold(mutex_);
  EXPECT_EQ(calls_[0].first, (std::vector<std::string>{"quorlane", "--one"}));
  EXPECT_EQ(calls_[1].first, (std::vector<std::string>{"quorlane", "--two"}));
  EXPECT_EQ(calls_[1].second, "/later");
}

TEST_F(SingleInstance, ASecondBuildEndsWithExitCodeZero) {
  auto first = start({"quorlane"});
  ASSERT_TRUE(first && first->app);
  // What the second start's build gave: its exit code, -1 for an
  // application that would run, -2 for a failed build.
  auto second = std::async(std::launch::async, [&] {
    // The whole build runs on the thread, since the first instance's event loop has to go on here
    // meanwhile.
    auto built = start({"quorlane", "again"});
    if (!built) return -2;
    return built->app ? -1 : built->exit_code.value_or(-1);
  });
  EXPECT_EQ(spin_until(second), 0);
}

// The mode must be right after build alone, without run, both for a folder that was there and for
// one that build makes.
TEST(Start, TheDataFolderIsTheUsersAloneWhateverModeItHad) {
  application();
  const fs::path dir = fs::temp_directory_path() / ("quorlane-start-data-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "there with mode 0755" : "not there yet");
    const fs::path data = dir / (existed ? "old" : "new");
    if (existed) {
      fs::create_directories(data);
      // Set explicitly, because the mode create_directories gives depends on the umask.
      ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    }
    AppConfig config;
    config.identifier = "com.quorlane.test";
    config.data_dir = data;
    auto built = Builder().build(std::move(config));
    ASSERT_TRUE(built.has_value()) << built.error();
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    // The mask takes in the set-id and sticky bits too, so the mode must be 0700 and nothing more.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// A socket bound at `path`; listening (connections wait in its backlog and
// are never answered) or, with `listen` false, a file left behind.
int bind_socket(const fs::path& path, bool listen) {
  // Gives the descriptor, or -1 on failure, which callers check. It must stay open for as long as
  // the socket is to count as listening.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Cuts a path that is too long and still ends it with a null, so the path must have at most 107
  // characters to be bound under its own name.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  // Binding alone creates the file. A connection to a socket that does not listen is refused, just
  // as with a file whose owner has ended.
  if (listen && ::listen(fd, 16) != 0) return -1;
  return fd;
}

// The instance's lock, held as another living process (4242) would hold it.
int hold_lock(const fs::path& socket) {
  // An flock lock belongs to the opened file, not to the process, so the code under test, opening
  // the same file again in this process, finds it locked as it would by another one. Closing the
  // returned descriptor lets the lock go.
  const int fd = ::open(single_instance_lock(socket).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // With LOCK_NB a lock that is already held gives -1 at once instead of blocking the test. The
  // written number is what the start reports as the running process.
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::write(fd, "4242\n", 5) != 5) return -1;
  return fd;
}

// Tells whether the file at a path is still the same one. It gives 0 when nothing is there, so a
// round without a socket compares 0 with 0 and also notices a socket made by mistake. A link is
// looked at itself, not followed.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(SingleInstance, ALivingInstanceThatDoesNotAnswerKeepsItsSocketAndTheStartEnds) {
  // Stopped or busy: it holds the lock, and its socket takes connections
  // that nobody answers. On its way to listening: the lock and no socket.
  for (const bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "listening" : "not listening yet");
    // Takes away the socket of the round before, so that the second round has a lock and no
    // socket.
    fs::remove(socket_);
    const int lock = hold_lock(socket_);
    ASSERT_GE(lock, 0);
    const int listener = listening ? bind_socket(socket_, true) : -1;
    ASSERT_TRUE(!listening || listener >= 0);
    const ino_t before = inode_of(socket_);

    ::testing::internal::CaptureStderr();
    const auto began = std::chrono::steady_clock::now();
    // The limit is shortened to 400 ms. The checks below want it waited out in full, but not by
    // seconds more.
    auto second = start({"quorlane"}, SingleInstanceOptions{std::chrono::milliseconds(400)});
    const auto took = std::chrono::steady_clock::now() - began;
    const std::string said = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->app, nullptr);
    // An exit code of its own, apart from the 0 of a start that was answered.
    EXPECT_EQ(second->exit_code, kInstanceDidNotAnswerExitCode);
    EXPECT_GE(took, std::chrono::milliseconds(400));
    EXPECT_LT(took, std::chrono::seconds(5));
    // The process number comes from the lock file hold_lock wrote; the time stamp before the
    // message is taken off for the comparison.
    EXPECT_EQ(quorlane::testing::unstamped(said),
              "Quorlane Test is already running (process 4242) but did not answer within 400 ms; "
              "not starting a second instance\n");
    EXPECT_EQ(inode_of(socket_), before) << "the instance's socket was replaced";
    if (listening) {
      // Still the instance's: a client reaches its listener, once the
      // connections the start left waiting are taken off its queue. The
      // probe never waits: a queue that is full still is the listener's.
      ASSERT_EQ(::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK), 0);
      // Ends when the queue is empty: the listener was just made non-blocking, so accept4 then
      // gives -1 instead of waiting.
      for (int waiting = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); waiting >= 0;
           waiting = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) {
        ::close(waiting);
      }
      const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
      const int reached = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      // EAGAIN means a listener with a full queue, which is still the instance's. A removed or
      // replaced socket would give another error, such as a refused connection.
      EXPECT_TRUE(reached == 0 || errno == EAGAIN) << std::strerror(errno);
      ::close(probe);
      ::close(listener);
    }
    ::close(lock);
  }
}

// The thread plays the instance by hand, which also pins down what goes over the socket: one line
// of JSON ended by a line break, answered with a line saying ok.
TEST_F(SingleInstance, AClaimEndsAsSoonAsTheInstanceSaidOk) {
  // An instance that answers "ok" and keeps the connection open.
  const int lock = hold_lock(socket_);
  ASSERT_GE(lock, 0);
  const int listener = bind_socket(socket_, true);
  ASSERT_GE(listener, 0);
  std::string received;
  std::thread instance([&] {
    const int peer = ::accept(listener, nullptr, nullptr);
    char c = 0;
    while (::read(peer, &c, 1) == 1 && c != '\n') received.push_back(c);
    (void)!::write(peer, "ok\n", 3);
    // Longer than the 2 seconds allowed below, so a start that waits for the connection to close
    // takes 3 seconds and fails the test.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ::close(peer);
  });
  const auto began = std::chrono::steady_clock::now();
  auto claim = claim_single_instance(socket_, {"quorlane", "--x"}, "/cwd", "Quorlane Test");
  // Measured before the join, which itself lasts until the thread's 3 seconds are over.
  const auto took = std::chrono::steady_clock::now() - began;
  // Must come before received is read, since the thread writes it, and before the first ASSERT:
  // leaving the test with a thread not joined would end the whole program.
  instance.join();
  ASSERT_TRUE(claim.has_value()) << claim.error();
  EXPECT_EQ(claim->exit_code(), 0);
  EXPECT_LT(took, std::chrono::seconds(2)) << "the start waited for the instance to close its end";
  EXPECT_EQ(received, R"({"args":["quorlane","--x"],"cwd":"/cwd"})");
  ::close(listener);
  ::close(lock);
}

TEST_F(SingleInstance, AClaimCountsItsWaitFromWhereItWasToBegin) {
  const int lock = hold_lock(socket_);
  ASSERT_GE(lock, 0);
  ::testing::internal::CaptureStderr();
  const auto began = std::chrono::steady_clock::now();
  // The start is said to have begun 1800 ms ago with a limit of 2000 ms, so some 200 ms are left.
  // A wait counted afresh would take 2000 ms and miss the bound of 1000. The message still names
  // the full limit.
  auto claim = claim_single_instance(socket_, {}, "/", "Quorlane Test",
                                     SingleInstanceOptions{std::chrono::milliseconds(2000)},
                                     began - std::chrono::milliseconds(1800));
  const auto took = std::chrono::steady_clock::now() - began;
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(claim.has_value()) << claim.error();
  EXPECT_EQ(claim->exit_code(), kInstanceDidNotAnswerExitCode);
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  EXPECT_EQ(quorlane::testing::unstamped(said),
            "Quorlane Test is already running (process 4242) but did not answer within 2000 ms; "
            "not starting a second instance\n");
  ::close(lock);
}

TEST_F(SingleInstance, AStartThatWaitsTakesOverWhenTheInstanceEnds) {
  const int lock = hold_lock(socket_);
  ASSERT_GE(lock, 0);
  // The socket file is there but refuses connections, so the start has to go by the lock.
  ASSERT_GE(bind_socket(socket_, false), 0);
  // On a thread, since this one is held in start() until the lock is free.
  auto released = std::async(std::launch::async, [lock] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(lock);  // the instance ends, leaving its socket file behind
  });
  // The lock is freed after 300 ms, well within the 10 seconds, so this start must become the
  // instance instead of giving up.
  auto second = start({"quorlane"}, SingleInstanceOptions{std::chrono::seconds(10)});
  released.get();
  ASSERT_TRUE(second.has_value()) << second.error();
  ASSERT_NE(second->app, nullptr);
  // Being answered shows that the new instance listens at the path where the old socket file was.
  auto later =
      std::async(std::launch::async, [&] { return hand_over_to_running_instance(socket_, {}, "/"); });
  EXPECT_TRUE(spin_until(later));
}

TEST_F(SingleInstance, ASocketLeftBehindIsReplaced) {
  // A socket file whose listener is gone.
  const int fd = bind_socket(socket_, false);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(socket_));
  // Nobody listens, so the hand-over says false at once and leaves it to the caller to become the
  // instance.
  EXPECT_FALSE(hand_over_to_running_instance(socket_, {}, ""));

  auto first = start({"quorlane"});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(first->app != nullptr);
  auto later =
      std::async(std::launch::async, [&] { return hand_over_to_running_instance(socket_, {}, "/"); });
  EXPECT_TRUE(spin_until(later));
}

TEST_F(SingleInstance, AFolderInTheSocketsPlaceIsNamedAndTheStartEndsWithOne) {
  // The folder has something in it, so it could not be removed by a plain remove, and its content
  // shows afterwards whether it was touched.
  fs::create_directories(socket_ / "kept");
  ::testing::internal::CaptureStderr();
  auto built = start({"quorlane"});
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(built->app, nullptr);
  EXPECT_EQ(built->exit_code, kCannotListenExitCode);
  // Pins the number itself, because whoever starts the program sees the number and not the
  // constant.
  EXPECT_EQ(kCannotListenExitCode, 1);
  EXPECT_EQ(quorlane::testing::unstamped(said),
            "cannot listen on " + socket_.string() + ": a folder is in the way; remove it and start again\n");
  EXPECT_TRUE(fs::is_directory(socket_ / "kept")) << "the folder is the user's";
  // The lock went with the start: once the folder is gone, a start is the
  // instance.
  fs::remove_all(socket_);
  // The start that failed ran in this same process. Had it kept its lock, this one would find an
  // instance that does not answer.
  auto next = start({"quorlane"});
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_NE(next->app, nullptr);
}

// A private runtime folder below a short folder of this test's own (gone
// with the test's) whose path, with the socket's name, is `length`
// characters long.
fs::path runtime_folder_of(std::size_t length) {
  const fs::path dir = fs::temp_directory_path() / ("qsi-" + std::to_string(::getpid()));
  const std::string name = "com.quorlane.test.instance";
  fs::path runtime = dir / ("run" + std::to_string(length));
  // Fills up with r: the 2 stands for the slashes before and after this part, and the name has 26
  // characters. With /tmp/qsi-12345/run107, 21 characters, a length of 107 needs 107 - 21 - 2 - 26
  // = 58. The length must exceed the other parts, as the subtraction is unsigned.
  runtime /= std::string(length - runtime.native().size() - 2 - name.size(), 'r');
  fs::create_directories(runtime);
  ::chmod(runtime.parent_path().c_str(), 0700);
  ::chmod(runtime.c_str(), 0700);
  return runtime;
}

TEST_F(SingleInstance, ARuntimeFolderTooLongForASocketGetsAShortFolderOfItsOwn) {
  // 107 characters fit a Unix socket's path; 108 and the issue's 143 do not.
  const fs::path fits = runtime_folder_of(107);
  {
    const quorlane::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", fits.c_str());
    // The longest path that still fits is used as it is: sun_path has 108 bytes, one of them for
    // the closing null.
    EXPECT_EQ(single_instance_socket("com.quorlane.test"), fits / "com.quorlane.test.instance");
  }
  for (const std::size_t length : {std::size_t{108}, std::size_t{143}}) {
    SCOPED_TRACE(length);
    const fs::path deep = runtime_folder_of(length);
    const quorlane::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", deep.c_str());
    // Stored in the fixture, so that start() and the hand-over below use the short path too.
    socket_ = single_instance_socket("com.quorlane.test");
    ASSERT_LE(socket_.native().size(), 107u) << socket_;
    EXPECT_EQ(socket_.filename(), "com.quorlane.test.instance");
    EXPECT_TRUE(socket_.parent_path().filename().native().starts_with("quorlane-instance-")) << socket_;
    // The short path must depend on nothing that changes between calls, or a later start would
    // look for the instance somewhere else.
    EXPECT_EQ(single_instance_socket("com.quorlane.test"), socket_) << "every start meets at the same place";
    const fs::path folder = socket_.parent_path();
    std::error_code stale;
    // The short folder lies outside the test's own, so one may be left from an earlier run.
    // Without it, the mode checked below is what the start itself gave the folder.
    fs::remove_all(folder, stale);

    auto first = start({"quorlane"});
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_NE(first->app, nullptr);
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "nobody else may reach the instance";
    // calls_ goes on growing across the two rounds: 0 before the first and 1 before the second,
    // which makes the 2 at the end.
    const std::size_t before = calls();
    auto later = std::async(std::launch::async, [&] {
      return hand_over_to_running_instance(socket_, {"quorlane", "--deep"}, "/deep");
    });
    EXPECT_TRUE(spin_until(later));
    EXPECT_TRUE(spin_until([&] { return calls() == before + 1; }));
    // The instance ends before its folder is removed from under it.
    first->app.reset();
    fs::remove_all(folder, stale);
  }
  EXPECT_EQ(calls(), 2u);
}

TEST_F(SingleInstance, AShortFolderThatIsNotTheUsersAloneIsRefused) {
  const fs::path deep = runtime_folder_of(143);
  const quorlane::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", deep.c_str());
  socket_ = single_instance_socket("com.quorlane.test");
  const fs::path folder = socket_.parent_path();
  std::error_code stale;
  fs::remove_all(folder, stale);
  // Left open by someone: closed again, and used.
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0777);
  {
    // The inner block ends this instance before the folder is removed and a link is put in its
    // place.
    auto first = start({"quorlane"});
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_NE(first->app, nullptr);
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  fs::remove_all(folder);
  // A link in its place is never followed, nor is it replaced.
  fs::create_directories(dir_ / "elsewhere");
  // The link leads to a folder that is the user's own, so it is being a link that gets it refused,
  // not what it points to.
  fs::create_directory_symlink(dir_ / "elsewhere", folder);
  auto refused = start({"quorlane"});
  ASSERT_FALSE(refused.has_value());
  // Unlike a folder in the socket's place, this fails the build itself: there is an error text and
  // no exit code.
  EXPECT_EQ(refused.error(), "plugin single-instance failed to start: the socket folder " + folder.string() +
                                 ": " + folder.string() + " is not a folder of this user");
  // Nothing was created through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  // Removes the link itself; the folder it points to goes with dir_.
  fs::remove(folder);
}

}  // namespace
}  // namespace quorlane::framework

namespace quorlane::framework {
namespace {

// The failing hook ends the process, so the start runs in a child process whose exit code and
// stderr are checked.
TEST(SetupHook, AFailureStopsTheStartWithItsText) {
  // The child starts the test program anew and runs just this test, instead of forking in the
  // middle of a process that may have threads from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // If the hook's failure did not end the process, the child would reach exit(0) and miss the
  // expected code. The pattern is tied to both ends of the output, so the stamped line must be the
  // only one.
  EXPECT_EXIT(
      {
        application();
        Builder builder;
        builder.setup([](AppHandle) -> std::expected<void, std::string> {
          // This text has to appear unchanged after the words "failed to setup app: ".
          return std::unexpected("tray icon: no tray");
        });
        AppConfig config;
        config.identifier = "com.quorlane.test";
        config.data_dir = fs::temp_directory_path() / ("quorlane-setup-" + std::to_string(::getpid()));
        auto built = builder.build(std::move(config));
        if (built && built->app) built->app->run();
        std::exit(0);
      },
      ::testing::ExitedWithCode(kFatalExitCode),
      "^[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} failed to setup app: tray icon: no tray\n$");
}

}  // namespace
}  // namespace quorlane::framework
