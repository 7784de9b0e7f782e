#pragma once
// Starting a child: posix_spawn with the standard streams as planned and
// nothing else of ours, the child held by its pidfd, its status collected
// through it.

#include <sys/types.h>

#include <array>
#include <optional>
#include <string>

#include "platform/child.hpp"
#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::linux_backend {

// Sends `sig` to the process the pidfd names (a straight system call: the
// glibc 2.36 wrapper lacks C linkage in C++).
int pidfd_send_signal(int pidfd, int sig);

// Collects the exit status of an ended child through its pidfd: nothing
// when it has not ended yet (`block` false) or the wait failed.
std::optional<ExitStatus> reap(int pidfd, bool block);

struct Spawned {
  pid_t pid = 0;
  Fd pidfd;
};

// The child's stream setup: the null device, one end of a pipe, a file, or ours.
struct StreamPlan {
  int target = 0;  // 0, 1 or 2
  Stdio mode = Stdio::null;
  int pipe_end = -1;  // the child's end when mode is capture
};

// Starts the child of `spec` with its standard streams as `plan` says (the
// signal mask and dispositions at their defaults, no other descriptor of
// ours), in a session of its own when `new_session`, else in a process
// group of its own (its id is the child's).
Result<Spawned> spawn(const ChildSpec& spec, const std::array<StreamPlan, 3>& plan, bool new_session);

}  // namespace quorlane::platform::linux_backend
