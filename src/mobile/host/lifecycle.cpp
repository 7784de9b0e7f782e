/*
 * Stops, suspends, resumes and removes the virtual machine. A stop first asks QEMU to quit over
 * the monitor, then kills the process if it still runs, and only then resets the state; a removal
 * begins with that stop. The state lock is held for short sections only, never during monitor
 * calls or the wait for the process.
 */
#include "mobile/host/lifecycle.hpp"

#include <system_error>

#include "mobile/host/known_emulator.hpp"
#include "mobile/host/tools.hpp"
#include "platform/result.hpp"

namespace quorlane::mobile {

namespace fs = std::filesystem;

std::shared_ptr<platform::DetachedChild> emulator_child(MobileHost& host) {
  auto held = host.state.lock();
  if (held.poisoned()) return nullptr;
  return held->emulator;
}

bool runtime_process_alive(const std::shared_ptr<platform::DetachedChild>& emulator) {
  return emulator != nullptr && !emulator->exit_status().has_value();
}

void kill_emulator(MobileHost& host, const std::shared_ptr<platform::DetachedChild>& emulator) {
  if (!emulator) return;
  if (runtime_process_alive(emulator)) {
    (void)emulator->kill();
    (void)emulator->wait_for(host.services.timings.stop_wait);
  }
  // Asked again after the bounded wait: an emulator that outlasted it keeps its record, so
  // find_known_emulator can still reach it.
  if (!runtime_process_alive(emulator)) forget_emulator_record(host, emulator->pid());
}

void stop_runtime_vm(MobileHost& host) {
  {
    // A start under way sees the count change and ends.
    const auto now = host.clock().monotonic_now();
    auto held = host.state.lock();
    if (!held.poisoned()) {
      held->runtime_state = RuntimeState::stopping;
      held->detail.reset();
      held->state_changed_at = now;
      // Raised in the same locked section as the state, so a start that takes the lock sees both
      // changes or neither.
      ++held->stops;
    }
  }
  // A failed connection or command is ignored because kill_emulator below ends a QEMU that did not
  // quit.
  if (auto monitor = connect_monitor(host)) (void)qmp_execute(*monitor, "quit");

  bool poisoned = false;
  std::shared_ptr<platform::DetachedChild> emulator;
  {
    auto held = host.state.lock();
    poisoned = held.poisoned();
    if (!poisoned) emulator = held->emulator;
  }
  if (!poisoned) {
    // One that an earlier run of the program left running ends too.
    if (!runtime_process_alive(emulator)) {
      // The state holds no live child here, so the record on disk is the only way to reach a QEMU
      // this run did not start.
      if (auto known = find_known_emulator(host)) emulator = known->process;
    }
    kill_emulator(host, emulator);
  }

  const auto now = host.clock().monotonic_now();
  {
    auto held = host.state.lock();
    if (!held.poisoned()) {
      held->pid.reset();
      held->emulator.reset();
      held->serial.reset();
      held->runtime_state = RuntimeState::installed;
      held->state_changed_at = now;
    }
  }
  emit_runtime_event(host, "runtime.stopped", "info");
  push_runtime_log(host, "runtime stopped");
}

namespace {

// The state and the event come last: a failed connection or command returns before them.
Status pause_or_continue(MobileHost& host, std::string_view command, RuntimeState after,
                         std::string_view kind) {
  QUORLANE_TRY(monitor, connect_monitor(host));
  QUORLANE_CHECK(qmp_execute(*monitor, command));
  set_runtime_state(host, after);
  emit_runtime_event(host, kind, "info");
  return {};
}

}  // namespace

Status suspend_runtime_vm(MobileHost& host) {
  return pause_or_continue(host, "stop", RuntimeState::suspended, "runtime.suspended");
}

Status resume_runtime_vm(MobileHost& host) {
  return pause_or_continue(host, "cont", RuntimeState::running, "runtime.resumed");
}

Status remove_runtime(MobileHost& host) {
  // QEMU has its disk in the instance folder, so it is stopped before the folder is deleted.
  stop_runtime_vm(host);
  std::error_code error;
  fs::remove_all(host.paths.instance_dir, error);
  // An error here returns early, leaving the state as the stop set it and sending no removal
  // event.
  if (host.assets.reset && host.asset_manager) {
    if (auto reset = host.assets.reset(*host.asset_manager); !reset)
      return std::unexpected(std::move(reset.error()));
  }
  set_runtime_state(host, RuntimeState::uninstalled);
  emit_runtime_event(host, "runtime.removed", "info");
  return {};
}

}  // namespace quorlane::mobile
