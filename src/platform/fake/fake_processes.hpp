#pragma once
// A process table over a list of "running" processes that a test sets.

#include <memory>
#include <vector>

#include "platform/processes.hpp"

namespace quorlane::platform::fake {

// The processes that are running now, shared by the tables made from it.
class FakeProcesses {
 public:
  void set(std::vector<ProcessInfo> running);
  void start(ProcessInfo process);  // replaces a process with the same pid
  void end(std::uint32_t pid);
  [[nodiscard]] std::vector<ProcessInfo> running() const { return running_; }

  // A new, empty table that sees these processes when it is refreshed;
  // it refers to this object, which must outlive it.
  [[nodiscard]] std::unique_ptr<ProcessTable> make_table() const;
  [[nodiscard]] ProcessTableFactory factory() const;

 private:
  friend class FakeProcessTable;
  std::vector<ProcessInfo> running_;
};

class FakeProcessTable final : public ProcessTable {
 public:
  explicit FakeProcessTable(const FakeProcesses& world);

  void refresh() override;
  void refresh_process(std::uint32_t pid) override;
  [[nodiscard]] std::span<const ProcessInfo> processes() const override { return table_; }
  [[nodiscard]] const ProcessInfo* find(std::uint32_t pid) const override;

  [[nodiscard]] int refresh_count() const { return refreshes_; }

 private:
  const FakeProcesses& world_;
  std::vector<ProcessInfo> table_;
  int refreshes_ = 0;
};

}  // namespace quorlane::platform::fake
