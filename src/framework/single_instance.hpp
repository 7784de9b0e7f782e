#pragma once
// The single-instance guard. The instance is the process that holds an
// exclusive lock on "<socket>.lock" in the per-user runtime directory; the
// lock lives exactly as long as that process (an open file description
// that no child inherits), so a stopped or busy instance stays the instance.
// It takes the lock before it makes the socket, removes a socket file left
// by a dead instance and listens there at once, answering on a thread of
// its own: a later start is answered while the instance is still on its
// way (its request waits until the application takes it, and then on the
// GUI thread's event loop, until the windows exist). A later start that
// finds the lock held hands its arguments and working directory over the
// socket and ends with exit code 0 as soon as the instance said "ok"; when
// the instance does not answer within a bounded time (it is stopped) it
// says so on standard error and ends with exit code 1, without touching the
// instance's socket. The program settles this first of all
// (claim_single_instance), before it builds anything or talks to the
// display, so that a later start ends within its bound however loaded the
// machine is.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "platform/result.hpp"

namespace quorlane::framework {

// Called in the running instance, on the GUI thread, for each later start.
using SecondStartCallback =
    std::function<void(AppHandle app, std::vector<std::string> args, std::string cwd)>;

// The socket path for an application identifier: $XDG_RUNTIME_DIR (or
// Qt's per-user runtime folder) joined with "<identifier>.instance". When
// that path is too long for a Unix socket, the same name in a short folder
// of its own (platform/socket_folder.hpp, stem "quorlane-instance"), which
// the claim makes and keeps to this user; the lock lies beside the socket.
[[nodiscard]] std::filesystem::path single_instance_socket(const std::string& identifier);

// Hands `args` and `cwd` to the instance listening on `socket`; true when
// one of this user took them (bounded waits).
[[nodiscard]] bool hand_over_to_running_instance(const std::filesystem::path& socket,
                                                 const std::vector<std::string>& args,
                                                 const std::string& cwd);

// The lock file that decides which process is the instance.
[[nodiscard]] std::filesystem::path single_instance_lock(const std::filesystem::path& socket);

// Exit code of a start that found an instance which did not take its hand-over.
inline constexpr int kInstanceDidNotAnswerExitCode = 1;
// Exit code of a start that became the instance but cannot listen at its
// socket (a folder in its place, say), which it said on standard error.
inline constexpr int kCannotListenExitCode = 1;

struct SingleInstanceOptions {
  // How long a later start keeps trying to reach a living instance.
  std::chrono::milliseconds wait{10'000};
};

// The instance's socket, listening and answered from the moment the lock
// was taken (single_instance.cpp).
class InstanceListener;

// What a start settled: this process is the instance (it holds the lock and
// listens), or it is to end with an exit code (0: handed over; 1: the
// instance did not answer, or this start cannot listen, which was said on
// standard error).
class InstanceClaim {
 public:
  static InstanceClaim instance(std::shared_ptr<InstanceListener> listener) {
    return InstanceClaim(std::move(listener), std::nullopt);
  }
  static InstanceClaim ending(int exit_code) { return InstanceClaim(nullptr, exit_code); }
  InstanceClaim(InstanceClaim&& other) noexcept = default;
  InstanceClaim& operator=(InstanceClaim&&) = delete;

  // The exit code of a start that is not the instance.
  [[nodiscard]] const std::optional<int>& exit_code() const { return exit_code_; }
  // The listener (with the lock), given up to the caller; none when not the
  // instance. Hand-overs that come before it is given to an application
  // wait in it.
  [[nodiscard]] std::shared_ptr<InstanceListener> release_listener() { return std::move(listener_); }

 private:
  InstanceClaim(std::shared_ptr<InstanceListener> listener, std::optional<int> exit_code)
      : listener_(std::move(listener)), exit_code_(exit_code) {}
  std::shared_ptr<InstanceListener> listener_;
  std::optional<int> exit_code_;
};

// Takes the lock and listens, or hands `args` and `cwd` over to the
// process that holds it. Needs no toolkit object. The wait for an instance
// that does not answer (`options.wait`) counts from `counted_from` (the
// process's start, say; none: this call); the message of a start that gives
// up names `product_name`. An error is why the lock could not be tried.
[[nodiscard]] Result<InstanceClaim> claim_single_instance(
    const std::filesystem::path& socket, const std::vector<std::string>& args, const std::string& cwd,
    std::string_view product_name, SingleInstanceOptions options = {},
    std::optional<std::chrono::steady_clock::time_point> counted_from = std::nullopt);

// The plugin over a claim made before: for the instance, the hand-overs
// (those that came before first) go to `callback` on the GUI thread; for a
// start that is to end, it ends the build with the claim's exit code; a
// claim that failed fails the plugin's start with its text.
[[nodiscard]] Plugin single_instance_plugin(Result<InstanceClaim> claim, SecondStartCallback callback);

// The plugin that makes its claim when it starts (the application's product
// name in the message). `socket` is where instances meet; `args` are this
// process's command-line arguments and `cwd` its working directory, handed
// over on a second start.
[[nodiscard]] Plugin single_instance_plugin(std::filesystem::path socket, std::vector<std::string> args,
                                            std::string cwd, SecondStartCallback callback,
                                            SingleInstanceOptions options = {});

}  // namespace quorlane::framework
