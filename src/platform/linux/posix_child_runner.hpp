#pragma once
// Child processes on posix_spawn and pidfds.

#include "platform/child.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::linux_backend {

// Children get an argument vector, their standard streams as asked and no
// other descriptor of this process. A detached child is watched by one
// process-wide reaper thread, which collects its exit status whether or not
// its handle is still held.
class PosixChildRunner final : public ChildRunner {
 public:
  Result<ChildOutput> run(const ChildSpec& spec) override;
  Result<std::shared_ptr<DetachedChild>> spawn_detached(const ChildSpec& spec) override;
};

}  // namespace quorlane::platform::linux_backend
