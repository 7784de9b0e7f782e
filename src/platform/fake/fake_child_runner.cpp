/*
 * Records child specs and answers from test scripts instead of starting processes. run() logs the
 * spec and returns what the run script says, while spawn_detached() asks the spawn script first
 * and then creates a child that counts as running until a status is stored in it. That status is
 * set once, by kill() or by the test's exit(), and on_exit runs after it. Scripts and on_exit are
 * called with no lock held, so they may call back into the same object.
 */
#include "platform/fake/fake_child_runner.hpp"
#include "platform/result.hpp"

#include <csignal>

namespace quorlane::platform::fake {

FakeDetachedChild::FakeDetachedChild(std::uint32_t pid, ChildSpec spec) : pid_(pid), spec_(std::move(spec)) {}

std::optional<ExitStatus> FakeDetachedChild::exit_status() {
  std::lock_guard hold(mutex_);
  return status_;
}

std::optional<ExitStatus> FakeDetachedChild::wait_for(std::chrono::milliseconds) { return exit_status(); }

Status FakeDetachedChild::send(int sig) {
  {
    std::lock_guard hold(mutex_);
    if (status_) return {};
    signals_.push_back(sig);
    // SIGTERM is only recorded; the child keeps running until kill() or exit() is called.
    if (sig != SIGKILL) return {};
    status_ = ExitStatus{ExitStatus::Kind::signaled, SIGKILL};
  }
  if (spec_.on_exit) spec_.on_exit(ExitStatus{ExitStatus::Kind::signaled, SIGKILL});
  return {};
}

Status FakeDetachedChild::terminate() { return send(SIGTERM); }
Status FakeDetachedChild::kill() { return send(SIGKILL); }

void FakeDetachedChild::exit(ExitStatus status) {
  {
    std::lock_guard hold(mutex_);
    // The first status wins, so on_exit runs at most once, even when exit() follows kill().
    if (status_) return;
    status_ = status;
  }
  if (spec_.on_exit) spec_.on_exit(status);
}

std::vector<int> FakeDetachedChild::signals() const {
  std::lock_guard hold(mutex_);
  return signals_;
}

void FakeChildRunner::on_run(RunScript script) {
  std::lock_guard hold(mutex_);
  run_script_ = std::move(script);
}

void FakeChildRunner::on_spawn(SpawnScript script) {
  std::lock_guard hold(mutex_);
  spawn_script_ = std::move(script);
}

Result<ChildOutput> FakeChildRunner::run(const ChildSpec& spec) {
  RunScript script;
  {
    std::lock_guard hold(mutex_);
    runs_.push_back(spec);
    script = run_script_;
  }
  if (!script) return ChildOutput{};
  return script(spec);
}

Result<std::shared_ptr<DetachedChild>> FakeChildRunner::spawn_detached(const ChildSpec& spec) {
  SpawnScript script;
  {
    std::lock_guard hold(mutex_);
    script = spawn_script_;
  }
  if (script) {
    QUORLANE_CHECK(script(spec));
  }
  std::lock_guard hold(mutex_);
  // Pids count up from 4000: the first two children get 4000 and 4001, and a finished child's pid
  // is not given out again.
  auto child = std::make_shared<FakeDetachedChild>(next_pid_++, spec);
  detached_.push_back(child);
  return child;
}

std::optional<std::string> FakeChildRunner::process_start_mark(std::uint32_t pid) {
  std::lock_guard hold(mutex_);
  for (const auto& child : detached_) {
    if (child->pid() == pid && !child->exit_status()) return "fake/" + std::to_string(pid);
  }
  return std::nullopt;
}

std::shared_ptr<DetachedChild> FakeChildRunner::hold_process(std::uint32_t pid, std::string_view start_mark) {
  std::lock_guard hold(mutex_);
  for (const auto& child : detached_) {
    if (child->pid() == pid && !child->exit_status() && start_mark == "fake/" + std::to_string(pid)) {
      return child;
    }
  }
  return nullptr;
}

std::vector<ChildSpec> FakeChildRunner::runs() const {
  std::lock_guard hold(mutex_);
  return runs_;
}

std::vector<std::shared_ptr<FakeDetachedChild>> FakeChildRunner::detached() const {
  std::lock_guard hold(mutex_);
  return detached_;
}

}  // namespace quorlane::platform::fake
