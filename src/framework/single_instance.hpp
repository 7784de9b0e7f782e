#pragma once
// The single-instance guard. The instance is the process that holds an
// exclusive lock on "<socket>.lock" in the per-user runtime directory; the
// lock lives exactly as long as that process (an open file description
// that no child inherits), so a stopped or busy instance stays the instance.
// It takes the lock before it makes the socket, removes a socket file left
// by a dead instance and listens there. A later start that finds the lock
// held hands its arguments and working directory over the socket and ends
// with exit code 0 before anything else of it starts; when the instance does
// not answer within a bounded time it says so on standard error and ends
// with exit code 1, without touching the instance's socket.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace quorlane::framework {

// Called in the running instance, on the GUI thread, for each later start.
using SecondStartCallback =
    std::function<void(AppHandle app, std::vector<std::string> args, std::string cwd)>;

// The socket path for an application identifier: $XDG_RUNTIME_DIR (or
// Qt's per-user runtime folder) joined with "<identifier>.instance".
[[nodiscard]] std::filesystem::path single_instance_socket(const std::string& identifier);

// Hands `args` and `cwd` to the instance listening on `socket`; true when
// one took them (bounded waits).
[[nodiscard]] bool hand_over_to_running_instance(const std::filesystem::path& socket,
                                                 const std::vector<std::string>& args, const std::string& cwd);

// The lock file that decides which process is the instance.
[[nodiscard]] std::filesystem::path single_instance_lock(const std::filesystem::path& socket);

// Exit code of a start that found an instance which did not take its hand-over.
inline constexpr int kInstanceDidNotAnswerExitCode = 1;

struct SingleInstanceOptions {
  // How long a later start keeps trying to reach a living instance.
  std::chrono::milliseconds wait{10'000};
};

// The plugin. `socket` is where instances meet; `args` are this process's
// command-line arguments and `cwd` its working directory, handed over on a
// second start.
[[nodiscard]] Plugin single_instance_plugin(std::filesystem::path socket, std::vector<std::string> args,
                                            std::string cwd, SecondStartCallback callback,
                                            SingleInstanceOptions options = {});

}  // namespace quorlane::framework
