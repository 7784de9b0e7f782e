#include "framework/async_runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <memory>
#include <fmt/format.h>

#include "platform/log.hpp"

namespace quorlane::framework {

namespace {
void run_guarded(const std::string& name, const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    platform::log_line(fmt::format("[async] task {} failed: {}", name, e.what()));
  } catch (...) {
    platform::log_line(fmt::format("[async] task {} failed with an unknown exception", name));
  }
}
}  // namespace

AsyncRuntime::AsyncRuntime(std::size_t workers, std::size_t blocking) : workers_(workers), blocking_(blocking) {}

// Queued tasks are dropped and running ones are waited for. The program
// itself never gets here: it ends from inside the event loop.
AsyncRuntime::~AsyncRuntime() {
  workers_.stop();
  blocking_.stop();
  workers_.join();
  blocking_.join();
}

void AsyncRuntime::spawn(std::string name, std::function<void()> task) {
  boost::asio::post(workers_, [name = std::move(name), task = std::move(task)] { run_guarded(name, task); });
}

void AsyncRuntime::spawn_blocking(std::string name, std::function<void()> task) {
  boost::asio::post(blocking_, [name = std::move(name), task = std::move(task)] { run_guarded(name, task); });
}

void AsyncRuntime::spawn_blocking_after(std::chrono::milliseconds delay, std::string name, std::function<void()> task) {
  auto timer = std::make_shared<boost::asio::steady_timer>(workers_, delay);
  timer->async_wait([this, timer, name = std::move(name), task = std::move(task)](const boost::system::error_code& ec) {
    if (!ec) spawn_blocking(name, task);
  });
}

}  // namespace quorlane::framework
