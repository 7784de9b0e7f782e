#pragma once
// Child processes on posix_spawn and pidfds.

#include "platform/child.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::linux_backend {

// Children get an argument vector, their standard streams as asked and no
// other descriptor of this process. A detached child is watched by one
// process-wide reaper thread, which collects its exit status whether or not
// its handle is still held. A process started earlier, by another run as
// well, can be held again by its id and the mark of its start.
class PosixChildRunner final : public ChildRunner {
 public:
  Result<ChildOutput> run(const ChildSpec& spec) override;
  Result<std::shared_ptr<DetachedChild>> spawn_detached(const ChildSpec& spec) override;
  // The machine's boot id and the process's start in clock ticks after boot.
  [[nodiscard]] std::optional<std::string> process_start_mark(std::uint32_t pid) override;
  // Held through a pidfd opened before the mark is compared; its end is
  // seen when the pidfd polls readable.
  [[nodiscard]] std::shared_ptr<DetachedChild> hold_process(std::uint32_t pid,
                                                            std::string_view start_mark) override;
};

}  // namespace quorlane::platform::linux_backend
