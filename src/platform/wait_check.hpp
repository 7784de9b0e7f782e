#pragma once
// Where a thread may wait on another process or the disk. The event loop
// and the task workers must never do so: every call that can wait on a
// peer (a D-Bus service, a child, a socket) or on the disk (a sync) says
// so with about_to_wait(), and the threads that must stay free say so with
// forbid_waits_on_this_thread() or a NoWaitScope. In a checked build
// (QUORLANE_CHECK_WAITS, the test trees) such a call on such a thread stops
// the process with a line that names both, so that any test that reaches
// it fails at once; elsewhere the check costs a thread-local read.

#include <string_view>

namespace quorlane::platform {

// This thread never waits on another process, for the rest of its life.
// `role` names it in the failure ("the event loop", "a task worker") and
// must outlive the thread (a literal).
void forbid_waits_on_this_thread(const char* role);

// This thread may wait again, from now on: the event loop's thread once
// the loop has ended, whose end of the run waits for the disk by design.
void allow_waits_on_this_thread();

// The same for as long as the scope lives; scopes nest.
class NoWaitScope {
 public:
  explicit NoWaitScope(const char* role);
  ~NoWaitScope();
  NoWaitScope(const NoWaitScope&) = delete;
  NoWaitScope& operator=(const NoWaitScope&) = delete;

 private:
  const char* previous_;
};

// The role of this thread when it must not wait, else nullptr.
[[nodiscard]] const char* waits_forbidden_here();

// Said by a call just before it may wait on `peer` ("xdg-open", "the
// Secret Service", ...). In a checked build, on a thread that must not
// wait: a log line and the end of the process.
void about_to_wait(std::string_view peer);

// Whether this build stops at a forbidden wait.
[[nodiscard]] bool waits_checked();

}  // namespace quorlane::platform
