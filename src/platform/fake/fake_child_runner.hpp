#pragma once
// A child runner that starts nothing: it records what it was asked to run
// and answers from a script.

#include <functional>
#include <mutex>
#include <vector>

#include "platform/child.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::fake {

// A detached child that runs until the test ends it (or kill() does).
// wait_for() never waits: it answers the status at once.
class FakeDetachedChild final : public DetachedChild {
 public:
  FakeDetachedChild(std::uint32_t pid, ChildSpec spec);

  [[nodiscard]] std::uint32_t pid() const override { return pid_; }
  std::optional<ExitStatus> exit_status() override;
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds bound) override;
  Status terminate() override;
  Status kill() override;

  // The child ends by itself.
  void exit(ExitStatus status);

  [[nodiscard]] const ChildSpec& spec() const { return spec_; }
  [[nodiscard]] std::vector<int> signals() const;  // SIGTERM / SIGKILL sent while it ran

 private:
  Status send(int sig);

  std::uint32_t pid_;
  ChildSpec spec_;
  mutable std::mutex mutex_;
  std::optional<ExitStatus> status_;
  std::vector<int> signals_;
};

class FakeChildRunner final : public ChildRunner {
 public:
  using RunScript = std::function<Result<ChildOutput>(const ChildSpec&)>;
  using SpawnScript = std::function<Status(const ChildSpec&)>;

  // What run() answers; without a script every child exits with code 0.
  void on_run(RunScript script);
  // Whether spawn_detached() succeeds; without a script it always does.
  void on_spawn(SpawnScript script);

  Result<ChildOutput> run(const ChildSpec& spec) override;
  Result<std::shared_ptr<DetachedChild>> spawn_detached(const ChildSpec& spec) override;
  // "fake/<pid>" for a detached child that still runs.
  [[nodiscard]] std::optional<std::string> process_start_mark(std::uint32_t pid) override;
  // The detached child itself while it runs and the mark is its own, as a
  // later run of a program would find it.
  [[nodiscard]] std::shared_ptr<DetachedChild> hold_process(std::uint32_t pid,
                                                            std::string_view start_mark) override;

  [[nodiscard]] std::vector<ChildSpec> runs() const;
  [[nodiscard]] std::vector<std::shared_ptr<FakeDetachedChild>> detached() const;

 private:
  mutable std::mutex mutex_;
  RunScript run_script_;
  SpawnScript spawn_script_;
  std::vector<ChildSpec> runs_;
  std::vector<std::shared_ptr<FakeDetachedChild>> detached_;
  std::uint32_t next_pid_ = 4000;
};

}  // namespace quorlane::platform::fake
