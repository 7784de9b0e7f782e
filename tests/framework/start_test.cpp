// Starting an application: the single-instance guard between a running
// instance (this test's application) and later starts (threads that hand
// over like a second process would), and a setup hook that fails.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>

#include "framework/app.hpp"
#include "framework/single_instance.hpp"

namespace quorlane::framework {
namespace {

namespace fs = std::filesystem;

QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "single-instance-test";
  static char* argv[] = {name, nullptr};
  static auto* app = new QCoreApplication(argc, argv);
  return *app;
}

// Runs the event loop until the future is ready (bounded).
template <class T>
T spin_until(std::future<T>& future) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < until) {
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return future.get();
}

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    application();
    dir_ = fs::temp_directory_path() / ("quorlane-single-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    socket_ = dir_ / "com.quorlane.test.instance";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::expected<Builder::Built, std::string> start(std::vector<std::string> args) {
    Builder builder;
    builder.plugin(single_instance_plugin(socket_, std::move(args), "/first/cwd",
                                          [this](AppHandle, std::vector<std::string> a, std::string cwd) {
                                            std::lock_guard hold(mutex_);
                                            calls_.emplace_back(std::move(a), std::move(cwd));
                                          }));
    AppConfig config;
    config.identifier = "com.quorlane.test";
    config.data_dir = dir_ / "data";
    return builder.build(std::move(config));
  }

  fs::path dir_;
  fs::path socket_;
  std::mutex mutex_;
  std::vector<std::pair<std::vector<std::string>, std::string>> calls_;
};

TEST_F(SingleInstance, ALaterStartHandsOverAndTheFirstIsCalled) {
  auto first = start({"quorlane"});
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(first->app != nullptr);
  EXPECT_FALSE(first->exit_code.has_value());
  EXPECT_TRUE(fs::exists(socket_));

  auto later = std::async(std::launch::async, [&] {
    return hand_over_to_running_instance(socket_, {"quorlane", "--x", "a b"}, "/second/cwd");
  });
  EXPECT_TRUE(spin_until(later));
  std::lock_guard hold(mutex_);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].first, (std::vector<std::string>{"quorlane", "--x", "a b"}));
  EXPECT_EQ(calls_[0].second, "/second/cwd");
}

TEST_F(SingleInstance, ASecondBuildEndsWithExitCodeZero) {
  auto first = start({"quorlane"});
  ASSERT_TRUE(first && first->app);
  // What the second start's build gave: its exit code, -1 for an
  // application that would run, -2 for a failed build.
  auto second = std::async(std::launch::async, [&] {
    auto built = start({"quorlane", "again"});
    if (!built) return -2;
    return built->app ? -1 : built->exit_code.value_or(-1);
  });
  EXPECT_EQ(spin_until(second), 0);
}

TEST_F(SingleInstance, ASocketLeftBehindIsReplaced) {
  // A socket file whose listener is gone.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(socket_));
  EXPECT_FALSE(hand_over_to_running_instance(socket_, {}, ""));

  auto first = start({"quorlane"});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(first->app != nullptr);
  auto later = std::async(std::launch::async, [&] { return hand_over_to_running_instance(socket_, {}, "/"); });
  EXPECT_TRUE(spin_until(later));
}

}  // namespace
}  // namespace quorlane::framework

namespace quorlane::framework {
namespace {

TEST(SetupHook, AFailureStopsTheStartWithItsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        application();
        Builder builder;
        builder.setup([](AppHandle) -> std::expected<void, std::string> { return std::unexpected("tray icon: no tray"); });
        AppConfig config;
        config.identifier = "com.quorlane.test";
        config.data_dir = fs::temp_directory_path() / ("quorlane-setup-" + std::to_string(::getpid()));
        auto built = builder.build(std::move(config));
        if (built && built->app) built->app->run();
        std::exit(0);
      },
      ::testing::ExitedWithCode(kFatalExitCode), "^failed to setup app: tray icon: no tray\n$");
}

}  // namespace
}  // namespace quorlane::framework
