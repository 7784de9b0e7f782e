/*
 * Keeps a list of running processes and makes tables that copy from it only when refreshed. A
 * table therefore goes on showing a process that has ended until its next refresh. Both lists are
 * put back in pid order after they are filled or added to.
 */
#include "platform/fake/fake_processes.hpp"

#include <algorithm>

namespace quorlane::platform::fake {
namespace {

void sort_by_pid(std::vector<ProcessInfo>& list) { std::ranges::sort(list, {}, &ProcessInfo::pid); }

}  // namespace

void FakeProcesses::set(std::vector<ProcessInfo> running) {
  running_ = std::move(running);
  sort_by_pid(running_);
}

void FakeProcesses::start(ProcessInfo process) {
  // Dropping the old entry first keeps the pid from appearing twice.
  end(process.pid);
  running_.push_back(std::move(process));
  sort_by_pid(running_);
}

void FakeProcesses::end(std::uint32_t pid) {
  std::erase_if(running_, [&](const ProcessInfo& p) { return p.pid == pid; });
}

std::unique_ptr<ProcessTable> FakeProcesses::make_table() const {
  return std::make_unique<FakeProcessTable>(*this);
}

ProcessTableFactory FakeProcesses::factory() const {
  return [this] { return make_table(); };
}

FakeProcessTable::FakeProcessTable(const FakeProcesses& world) : world_(world) {}

void FakeProcessTable::refresh() {
  ++refreshes_;
  table_ = world_.running_;
}

// Updates one pid and leaves the other rows as old as they were; a pid that has ended just
// disappears.
void FakeProcessTable::refresh_process(std::uint32_t pid) {
  ++refreshes_;
  std::erase_if(table_, [&](const ProcessInfo& p) { return p.pid == pid; });
  for (const ProcessInfo& p : world_.running_) {
    if (p.pid == pid) table_.push_back(p);
  }
  sort_by_pid(table_);
}

const ProcessInfo* FakeProcessTable::find(std::uint32_t pid) const {
  const auto found = std::ranges::find(table_, pid, &ProcessInfo::pid);
  // The pointer goes into table_, so the next refresh may invalidate it.
  return found == table_.end() ? nullptr : &*found;
}

}  // namespace quorlane::platform::fake
