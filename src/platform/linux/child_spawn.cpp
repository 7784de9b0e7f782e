/*
 * Starts a child through posix_spawn and follows it by pidfd from then on. spawn() gathers stream
 * actions, signal and group attributes, arguments and environment in locals that must live until
 * the spawn call returns, then opens a pidfd for the new pid and hands both to the caller. reap()
 * and pidfd_send_signal() work on such a pidfd, so they keep to one process even if its number is
 * used again.
 */
#include "platform/linux/child_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

extern char** environ;

namespace quorlane::platform::linux_backend {
namespace {

// Straight system calls: the pidfd wrappers of glibc 2.36 lack C linkage
// in C++.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// si_status has two meanings: the exit code under CLD_EXITED, else the signal's number. exit(3)
// gives exited with 3, a death by SIGKILL gives signaled with 9.
ExitStatus status_from(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {ExitStatus::Kind::exited, info.si_status};
  return {ExitStatus::Kind::signaled, info.si_status};
}

}  // namespace

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::optional<ExitStatus> reap(int pidfd, bool block) {
  siginfo_t info{};
  for (;;) {
    const int rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | (block ? 0 : WNOHANG));
    if (rc == 0) break;
    // A signal cut the wait short, which says nothing about the child.
    if (errno == EINTR) continue;
    return std::nullopt;
  }
  if (info.si_pid == 0) return std::nullopt;  // WNOHANG and still running
  return status_from(info);
}

Result<Spawned> spawn(const ChildSpec& spec, const std::array<StreamPlan, 3>& plan, bool new_session) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Declared once both objects are initialised, so each return below destroys them.
  struct Cleanup {
    posix_spawn_file_actions_t* actions;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(actions);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&actions, &attr};

  for (const StreamPlan& stream : plan) {
    switch (stream.mode) {
      case Stdio::null:
        posix_spawn_file_actions_addopen(&actions, stream.target, "/dev/null",
                                         stream.target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::capture:
        // The child runs the actions in the order they were added: the pipe end must be copied to
        // its target before the closefrom below closes the original.
        posix_spawn_file_actions_adddup2(&actions, stream.pipe_end, stream.target);
        break;
      case Stdio::file:
        // O_NOFOLLOW fails the open, and with it the spawn, when the path's last part is a
        // symbolic link. A file created here is open to its owner alone.
        posix_spawn_file_actions_addopen(
            &actions, stream.target, (stream.target == 1 ? spec.out_file : spec.err_file).c_str(),
            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | (spec.append ? O_APPEND : 0), 0600);
        break;
      // No action needed: descriptors 0 to 2 lie below the closefrom limit.
      case Stdio::inherit:
        break;
    }
  }
  // Nothing else of ours reaches the child, whatever its close-on-exec flag.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // Signal dispositions and the mask start at their defaults, whatever this
  // thread has blocked or ignored.
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  sigfillset(&defaults);
  // The dispositions of these two cannot be changed, so they stay out of the set.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    // Group 0 stands for the child's own pid. A new session already brings such a group, hence one
    // flag or the other.
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const std::string& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // This process's environment with the child's own variables in place.
  std::vector<std::string> own_env;
  std::vector<char*> envp;
  char** child_env = environ;
  if (!spec.env.empty()) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::string_view name = text.substr(0, text.find('='));
      bool replaced = false;
      for (const auto& [key, value] : spec.env) replaced = replaced || key == name;
      if (!replaced) own_env.emplace_back(text);
    }
    // Of several entries with one name the last wins: A=1, B=2, A=3 adds B=2 and A=3.
    for (std::size_t i = 0; i < spec.env.size(); ++i) {
      bool later = false;
      for (std::size_t j = i + 1; j < spec.env.size(); ++j)
        later = later || spec.env[j].first == spec.env[i].first;
      if (!later) own_env.push_back(spec.env[i].first + "=" + spec.env[i].second);
    }
    // Pointers are taken only now that own_env is complete: growing it could move the strings and
    // leave earlier pointers dangling.
    for (std::string& entry : own_env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    child_env = envp.data();
  }

  pid_t pid = 0;
  // A name without a slash is looked up on this process's PATH, not on one set in spec.env.
  const bool search_path = spec.program.find('/') == std::string::npos;
  const int rc = search_path
                     ? ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), child_env)
                     : ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), child_env);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) return std::unexpected(os_error_text(rc));

  // Our unreaped child cannot vanish or be replaced before this call.
  const int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    // Read first, since kill and waitpid may overwrite errno. The child is then ended and reaped,
    // as the caller gets no handle to do it with.
    const std::string text = last_os_error_text();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(text);
  }
  return Spawned{pid, Fd(pidfd)};
}

}  // namespace quorlane::platform::linux_backend
