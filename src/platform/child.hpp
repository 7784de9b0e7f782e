#pragma once
// Child processes: started from an argument vector (never through a shell),
// waited for with a bound, or left running as detached children that are
// still reaped and can only ever be signalled while they are ours.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace quorlane::platform {

enum class Stdio {
  null,     // the null device
  capture,  // a pipe read by the runner (run() only)
  inherit,  // this process's own stream
  file,     // a file (out_file / err_file), made with mode 0600 or cut to length zero
};

struct ExitStatus {
  enum class Kind { exited, signaled };
  Kind kind = Kind::exited;
  int value = 0;  // the exit code, or the number of the terminating signal

  [[nodiscard]] bool success() const { return kind == Kind::exited && value == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// What run() keeps of a captured stream by default: far more than the
// tools the program runs print (adb's listings), far less than a child
// gone wrong could write.
inline constexpr std::size_t kCaptureLimit = 8u * 1024 * 1024;

struct ChildSpec {
  // A path, or a bare name that is looked up along PATH.
  std::string program;
  // The arguments after the program name, each passed as one argument.
  std::vector<std::string> args;
  // Variables set for the child on top of this process's environment (a
  // name given twice: the later value).
  std::vector<std::pair<std::string, std::string>> env;
  // None: standard input on the null device. Otherwise a pipe that is fed
  // these bytes and then closed (run() only); a child that stops reading
  // is not an error.
  std::optional<std::string> input;
  Stdio out = Stdio::null;
  Stdio err = Stdio::null;
  // Stdio::file: where the stream goes. A link there is not followed: the
  // child then cannot be started.
  std::string out_file;
  std::string err_file;
  // Stdio::file: every write goes to the file's end, so that the file can
  // be cut short while the child still writes to it.
  bool append = false;
  // run(): the child runs in a process group of its own, and when it has
  // not exited within this bound the whole group is killed (the children
  // it started and left in its group with it).
  std::optional<std::chrono::milliseconds> time_limit;
  // run(): the most bytes kept of each captured stream. A child that writes
  // more is still drained to its end; its first and its last half of this
  // many bytes are kept, and the bytes in between are counted.
  std::size_t capture_limit = kCaptureLimit;
  // spawn_detached(): called once with the child's status when it has
  // ended and been reaped, on a thread of the runner, whether or not its
  // handle is still held.
  std::function<void(const ExitStatus&)> on_exit;
};

struct ChildOutput {
  ExitStatus status;
  std::string out;         // captured standard output (empty unless captured)
  std::string err;         // captured standard error (empty unless captured)
  bool timed_out = false;  // the time limit expired and the child was killed
  // The bytes left out of the middle of `out` and `err` (see capture_limit).
  std::uint64_t out_dropped = 0;
  std::uint64_t err_dropped = 0;
};

// A child that runs on its own. It is reaped when it exits, whether or not
// anyone holds this handle; signals reach only this child, never a later
// process that got its id.
class DetachedChild {
 public:
  virtual ~DetachedChild() = default;

  [[nodiscard]] virtual std::uint32_t pid() const = 0;

  // None while the child runs.
  [[nodiscard]] virtual std::optional<ExitStatus> exit_status() = 0;

  // Waits up to `bound` for the child to end; none when it still runs.
  virtual std::optional<ExitStatus> wait_for(std::chrono::milliseconds bound) = 0;

  // SIGTERM and SIGKILL. Once the child has ended they do nothing and succeed.
  virtual Status terminate() = 0;
  virtual Status kill() = 0;
};

class ChildRunner {
 public:
  virtual ~ChildRunner() = default;

  // Starts the child and waits for it, draining its captured outputs
  // together. A child that cannot be started is an error with the system's
  // text, "<message> (os error N)"; its exit code or signal is a result.
  virtual Result<ChildOutput> run(const ChildSpec& spec) = 0;

  // Starts the child and leaves it running. Its streams must be null,
  // inherited or a file, and `input` unset.
  virtual Result<std::shared_ptr<DetachedChild>> spawn_detached(const ChildSpec& spec) = 0;

  // A mark of the start of the running process `pid` that no other process
  // repeats, not even after a restart of the machine; none when no process
  // has the id. What hold_process() is given to find that process again.
  [[nodiscard]] virtual std::optional<std::string> process_start_mark(std::uint32_t pid) {
    (void)pid;
    return std::nullopt;
  }

  // A process started earlier, perhaps by an earlier run of this program,
  // held while it is the one `start_mark` names: its signals reach it and
  // never a later process that got its id. None when that process no
  // longer runs. It need not be our child: its end is seen, but how it
  // ended is not ours to collect, so its exit status reads as the signal
  // that the handle sent it, else as exit code 0.
  [[nodiscard]] virtual std::shared_ptr<DetachedChild> hold_process(std::uint32_t pid,
                                                                    std::string_view start_mark) {
    (void)pid;
    (void)start_mark;
    return nullptr;
  }
};

}  // namespace quorlane::platform
