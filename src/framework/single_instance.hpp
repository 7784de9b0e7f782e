#pragma once
// The single-instance guard: the first process of a user listens on a local
// socket in the per-user runtime directory; a later start hands its
// arguments and working directory to it and ends with exit code 0 before
// anything else of it starts.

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

// The plugin. `socket` is where instances meet; `args` are this process's
// command-line arguments and `cwd` its working directory, handed over on a
// second start.
[[nodiscard]] Plugin single_instance_plugin(std::filesystem::path socket, std::vector<std::string> args,
                                            std::string cwd, SecondStartCallback callback);

}  // namespace quorlane::framework
