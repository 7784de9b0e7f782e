/*
 * Keeps one role pointer per thread, null while waiting is allowed, which about_to_wait consults
 * before a call that may block.
 */
#include "platform/wait_check.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/log.hpp"

namespace quorlane::platform {

namespace {
thread_local const char* forbidden_role = nullptr;
}  // namespace

void forbid_waits_on_this_thread(const char* role) { forbidden_role = role; }

void allow_waits_on_this_thread() { forbidden_role = nullptr; }

NoWaitScope::NoWaitScope(const char* role) : previous_(forbidden_role) { forbidden_role = role; }

// Putting the saved role back, not null, keeps an outer ban in force when an inner scope ends.
NoWaitScope::~NoWaitScope() { forbidden_role = previous_; }

const char* waits_forbidden_here() { return forbidden_role; }

bool waits_checked() {
#ifdef QUORLANE_CHECK_WAITS
  return true;
#else
  return false;
#endif
}

void about_to_wait(std::string_view peer) {
  // Unchecked builds return here even on a thread with a role.
  if (forbidden_role == nullptr || !waits_checked()) return;
  log_line(fmt::format("[wait-check] a wait on {} was reached on {}, which must never wait", peer,
                       forbidden_role));
  std::abort();
}

}  // namespace quorlane::platform
