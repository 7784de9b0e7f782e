#include "framework/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <QMetaObject>
#include <QObject>
#include <QStandardPaths>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "framework/app_core.hpp"
#include "platform/fd.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/socket_folder.hpp"
#include "platform/thread_name.hpp"
#include "wire/reader.hpp"
#include "wire/writer.hpp"

namespace quorlane::framework {

namespace {

// The stem of the short folder of a socket whose place in the runtime
// folder is too long for a Unix socket.
constexpr std::string_view kShortFolderStem = "quorlane-instance";

constexpr int kConnectMs = 1000;
constexpr int kAnswerMs = 3000;
constexpr int kRetryMs = 50;
constexpr std::size_t kMaxMessage = 1 << 20;

// The lock's descriptor when this process took it, -1 when another process
// holds it, or why it could not be tried. The descriptor is not inherited
// by child processes (the web engine's among them), so the lock ends with
// this process.
Result<int> try_instance_lock(const std::filesystem::path& lock) {
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return std::unexpected(fmt::format("open {}: {}", lock.string(), platform::last_os_error_text()));
  int locked = 0;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return -1;
    return std::unexpected(fmt::format("lock {}: {}", lock.string(), platform::os_error_text(error)));
  }
  // The holder's process id, for the message of a start that gives up.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return fd;
}

// The process id the instance wrote into the lock file, or "" when unknown.
std::string instance_pid(const std::filesystem::path& lock) {
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  char buffer[24] = {};
  const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  ::close(fd);
  std::string pid;
  for (ssize_t i = 0; i < n && buffer[i] >= '0' && buffer[i] <= '9'; ++i) pid.push_back(buffer[i]);
  return pid;
}

std::string handover_message(const std::vector<std::string>& args, const std::string& cwd) {
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object();
  w.key("args");
  w.begin_array();
  for (const auto& a : args) w.string(a);
  w.end_array();
  w.key("cwd");
  w.string(cwd);
  w.end_object();
  out += '\n';
  return out;
}

void read_handover(const std::string& line, std::vector<std::string>& args, std::string& cwd) {
  auto parsed = wire::parse_json(line);
  if (!parsed || !parsed->is_object()) return;
  if (const wire::Json* listed = parsed->find("args"); listed != nullptr && listed->is_array()) {
    for (const wire::Json& a : listed->elements()) {
      if (a.is_string()) args.emplace_back(a.as_string());
    }
  }
  if (const wire::Json* it = parsed->find("cwd"); it != nullptr && it->is_string()) cwd = it->as_string();
}

using Clock = std::chrono::steady_clock;

// The milliseconds left before `deadline`, at most `most`.
int bounded(Clock::time_point deadline, int most) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, most));
}

// Waits for `events` on the socket for at most `ms` milliseconds.
bool wait_for(const platform::Fd& socket, short events, int ms) {
  pollfd p{socket.get(), events, 0};
  while (true) {
    const int ready = ::poll(&p, 1, ms);
    if (ready > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Tries once to hand over to the instance listening at `path`: connect
// (within kConnectMs), send the message (within kAnswerMs), then wait for its
// answer line until `answer_by`; true when it answered "ok". Plain sockets,
// so that a start that hands over needs nothing of the toolkit.
bool hand_over(const std::string& path, const std::string& message, Clock::time_point deadline,
               Clock::time_point answer_by) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  const platform::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return false;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // A full backlog (an instance that takes no connections) says EAGAIN.
    if (errno != EINPROGRESS) return false;
    if (!wait_for(socket, POLLOUT, bounded(deadline, kConnectMs))) return false;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
  }
  // Only an instance of this user gets the arguments.
  struct ucred cred {};
  socklen_t cred_size = sizeof cred;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &cred, &cred_size) != 0 || cred.uid != ::getuid()) {
    return false;
  }
  std::string_view left = message;
  const Clock::time_point written_by =
      std::min(deadline, Clock::now() + std::chrono::milliseconds(kAnswerMs));
  while (!left.empty()) {
    const ssize_t sent = ::send(socket.get(), left.data(), left.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      left.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    } else if (!wait_for(socket, POLLOUT, bounded(written_by, kAnswerMs))) {
      return false;
    }
  }
  // The running instance answers once it has taken the message; a stopped
  // or busy one is waited for until the deadline.
  std::string answer;
  while (answer.find('\n') == std::string::npos) {
    char buffer[64];
    const ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (got > 0) {
      answer.append(buffer, static_cast<std::size_t>(got));
      if (answer.size() > 64) return false;
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      return false;
    } else if (!wait_for(socket, POLLIN, bounded(answer_by, INT32_MAX))) {
      return false;
    }
  }
  return answer.starts_with("ok");
}

}  // namespace

// The instance's socket, answered on a thread of its own from the moment it
// listens: each later start of this user that sends its line is answered
// "ok" at once, and its request waits here until an application takes the
// requests (deliver_to), then goes to the GUI thread. It holds the lock, so
// the instance is this process for as long as the listener lives.
class InstanceListener {
 public:
  using Deliver = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // Listens at `socket` (the lock taken, the place checked) and starts
  // answering; why not when it cannot.
  static Result<std::shared_ptr<InstanceListener>> listen(const std::filesystem::path& socket,
                                                          platform::Fd lock) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket.native().size() >= sizeof address.sun_path)
      return std::unexpected(std::string("the path is too long for a socket"));
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
    platform::Fd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listening.valid()) return std::unexpected(platform::last_os_error_text());
    // A socket file left by an instance that is gone (a living one would
    // hold the lock).
    (void)::unlink(socket.c_str());
    if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(socket.c_str(), 0600) != 0 || ::listen(listening.get(), kBacklog) != 0) {
      return std::unexpected(platform::last_os_error_text());
    }
    struct stat made {};
    (void)::lstat(socket.c_str(), &made);
    platform::Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop.valid()) return std::unexpected(platform::last_os_error_text());
    auto listener = std::shared_ptr<InstanceListener>(
        new InstanceListener(socket, made, std::move(lock), std::move(listening), std::move(stop)));
    try {
      listener->thread_ = std::thread([raw = listener.get()] { raw->answer(); });
    } catch (const std::system_error& e) {
      return std::unexpected(std::string("no thread to answer on: ") + e.what());
    }
    return listener;
  }

  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  // Stops answering, gives the socket file up (when it is still this
  // one's) and the lock with it.
  ~InstanceListener() {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    struct stat now {};
    if (::lstat(socket_.c_str(), &now) == 0 && now.st_dev == made_.st_dev && now.st_ino == made_.st_ino)
      (void)::unlink(socket_.c_str());
  }

  // From now on each request goes to `deliver`, posted to `target`'s
  // thread; those that came before go first, in order. undeliver() ends
  // that before `target` goes.
  void deliver_to(QObject* target, Deliver deliver) {
    std::lock_guard hold(mutex_);
    target_ = target;
    deliver_ = std::move(deliver);
    for (auto& [args, cwd] : waiting_) post(std::move(args), std::move(cwd));
    waiting_.clear();
  }
  void undeliver() {
    std::lock_guard hold(mutex_);
    target_ = nullptr;
    deliver_ = nullptr;
  }

 private:
  static constexpr int kBacklog = 64;
  static constexpr std::size_t kMaxPeers = 64;
  // How long a connected start may take to send its line.
  static constexpr std::chrono::seconds kPeerBound{10};

  struct Peer {
    platform::Fd fd;
    std::string line;
    Clock::time_point until;
  };

  InstanceListener(std::filesystem::path socket, struct stat made, platform::Fd lock, platform::Fd listening,
                   platform::Fd stop)
      : socket_(std::move(socket)),
        made_(made),
        lock_(std::move(lock)),
        listening_(std::move(listening)),
        stop_(std::move(stop)) {}

  // Called with mutex_ held.
  void post(std::vector<std::string> args, std::string cwd) {
    QMetaObject::invokeMethod(
        target_,
        [deliver = deliver_, args = std::move(args), cwd = std::move(cwd)]() mutable {
          deliver(std::move(args), std::move(cwd));
        },
        Qt::QueuedConnection);
  }

  void take(const std::string& line) {
    std::vector<std::string> args;
    std::string cwd;
    read_handover(line, args, cwd);
    std::lock_guard hold(mutex_);
    if (target_ != nullptr) {
      post(std::move(args), std::move(cwd));
    } else {
      waiting_.emplace_back(std::move(args), std::move(cwd));
    }
  }

  void accept_all(std::vector<Peer>& peers) {
    while (peers.size() < kMaxPeers) {
      platform::Fd peer(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!peer.valid()) return;
      // Only a process of this user may hand over (the folder is the
      // user's own too; this also covers a runtime folder shared by mistake).
      struct ucred cred {};
      socklen_t size = sizeof cred;
      if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.uid != ::getuid())
        continue;
      peers.push_back(Peer{std::move(peer), {}, Clock::now() + kPeerBound});
    }
  }

  // Reads what the peer sent; false once it is done with (answered, gone,
  // or over the size of a message).
  bool read_from(Peer& peer) {
    char buffer[4096];
    while (true) {
      const ssize_t got = ::recv(peer.fd.get(), buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return true;
      if (got <= 0) return false;
      peer.line.append(buffer, static_cast<std::size_t>(got));
      const auto end = peer.line.find('\n');
      if (end == std::string::npos) {
        if (peer.line.size() > kMaxMessage) return false;
        continue;
      }
      peer.line.resize(end);
      // A fresh socket takes three bytes without waiting.
      (void)::send(peer.fd.get(), "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT);
      take(peer.line);
      return false;
    }
  }

  void answer() {
    platform::set_current_thread_name("quorlane-instance");
    std::vector<Peer> peers;
    while (true) {
      std::vector<pollfd> watched = {{stop_.get(), POLLIN, 0}, {listening_.get(), POLLIN, 0}};
      auto next = Clock::time_point::max();
      for (const Peer& peer : peers) {
        watched.push_back({peer.fd.get(), POLLIN, 0});
        next = std::min(next, peer.until);
      }
      const int wait = next == Clock::time_point::max() ? -1 : std::max(bounded(next, INT32_MAX), 1);
      if (::poll(watched.data(), watched.size(), wait) < 0 && errno != EINTR) return;
      if (watched[0].revents != 0) return;
      // The peers first: their places in `watched` follow theirs in `peers`.
      const auto now = Clock::now();
      std::vector<Peer> kept;
      for (std::size_t i = 0; i < peers.size(); ++i) {
        const bool ready = watched[i + 2].revents != 0;
        if ((ready && !read_from(peers[i])) || (!ready && now >= peers[i].until)) continue;
        kept.push_back(std::move(peers[i]));
      }
      peers = std::move(kept);
      if (watched[1].revents != 0) accept_all(peers);
    }
  }

  const std::filesystem::path socket_;
  const struct stat made_;
  platform::Fd lock_;
  platform::Fd listening_;
  platform::Fd stop_;
  std::thread thread_;
  std::mutex mutex_;
  QObject* target_ = nullptr;
  Deliver deliver_;
  std::vector<std::pair<std::vector<std::string>, std::string>> waiting_;
};

namespace {

// The listener given to the application: the hand-overs go to the
// callback on the GUI thread; gone with the application.
class ListenerHold : public QObject {
 public:
  ListenerHold(std::shared_ptr<InstanceListener> listener, const AppHandle& app, SecondStartCallback callback)
      : listener_(std::move(listener)) {
    // The application keeps this object, so it holds the application weakly.
    std::weak_ptr<AppCore> weak = app.core().weak_from_this();
    listener_->deliver_to(
        this, [weak, callback = std::move(callback)](std::vector<std::string> args, std::string cwd) {
          auto core = weak.lock();
          if (callback && core) callback(AppHandle(core), std::move(args), std::move(cwd));
        });
  }
  ListenerHold(const ListenerHold&) = delete;
  ListenerHold& operator=(const ListenerHold&) = delete;
  ~ListenerHold() override { listener_->undeliver(); }

 private:
  std::shared_ptr<InstanceListener> listener_;
};

// This process holds the lock: it listens now. A start that cannot listen
// says why on standard error and ends with kCannotListenExitCode.
InstanceClaim become_instance(const std::filesystem::path& socket, int lock_fd) {
  platform::Fd lock(lock_fd);
  const auto cannot_listen = [&](std::string_view why) {
    platform::log_line(fmt::format("cannot listen on {}: {}", socket.string(), why));
    return InstanceClaim::ending(kCannotListenExitCode);
  };
  // Only a file is cleared away (a socket left by an instance that is
  // gone); a folder there is the user's and stays.
  struct stat in_place {};
  if (::lstat(socket.c_str(), &in_place) == 0 && S_ISDIR(in_place.st_mode)) {
    return cannot_listen("a folder is in the way; remove it and start again");
  }
  auto listener = InstanceListener::listen(socket, std::move(lock));
  if (!listener) return cannot_listen(listener.error());
  return InstanceClaim::instance(std::move(*listener));
}

// The plugin's start over a settled claim.
Result<std::optional<int>> start_instance(Result<InstanceClaim>& claim, AppHandle app,
                                          const SecondStartCallback& callback) {
  if (!claim) return std::unexpected(claim.error());
  if (claim->exit_code()) return claim->exit_code();
  auto listener = claim->release_listener();
  if (!listener) return std::unexpected(std::string("the instance's socket was already given up"));
  app.core().keep(std::make_unique<ListenerHold>(std::move(listener), app, callback));
  return std::optional<int>{};
}

}  // namespace

bool hand_over_to_running_instance(const std::filesystem::path& socket, const std::vector<std::string>& args,
                                   const std::string& cwd) {
  const auto now = Clock::now();
  return hand_over(socket.string(), handover_message(args, cwd), now + std::chrono::milliseconds(kConnectMs),
                   now + std::chrono::milliseconds(kAnswerMs));
}

Result<InstanceClaim> claim_single_instance(const std::filesystem::path& socket,
                                            const std::vector<std::string>& args, const std::string& cwd,
                                            std::string_view product_name, SingleInstanceOptions options,
                                            std::optional<Clock::time_point> counted_from) {
  const auto deadline = counted_from.value_or(Clock::now()) + options.wait;
  // A short folder of its own is this user's alone, or nothing of it is used.
  if (socket.parent_path().filename().native().starts_with(kShortFolderStem)) {
    if (auto made = platform::make_socket_folder(socket.parent_path()); !made) {
      return std::unexpected(
          fmt::format("the socket folder {}: {}", socket.parent_path().native(), made.error()));
    }
  }
  const std::filesystem::path lock_path = single_instance_lock(socket);
  const std::string message = handover_message(args, cwd);
  QUORLANE_TRY(lock, try_instance_lock(lock_path));
  // Another process is the instance: hand over to it. It may still be on
  // its way to listening, or stopped, or busy; its socket is its own and
  // is never touched here. When it ends meanwhile, this start takes over.
  while (*lock < 0) {
    if (hand_over(socket.string(), message, deadline, deadline)) return InstanceClaim::ending(0);
    lock = try_instance_lock(lock_path);
    if (!lock) return std::unexpected(lock.error());
    if (*lock >= 0) break;
    if (Clock::now() >= deadline) {
      const std::string pid = instance_pid(lock_path);
      platform::log_line(fmt::format(
          "{} is already running{} but did not answer within {} ms; not starting a second instance",
          product_name.empty() ? "the program" : product_name,
          pid.empty() ? "" : fmt::format(" (process {})", pid), options.wait.count()));
      return InstanceClaim::ending(kInstanceDidNotAnswerExitCode);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(bounded(deadline, kRetryMs)));
  }
  return become_instance(socket, *lock);
}

std::filesystem::path single_instance_lock(const std::filesystem::path& socket) {
  std::filesystem::path lock = socket;
  lock += ".lock";
  return lock;
}

std::filesystem::path single_instance_socket(const std::string& identifier) {
  QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (dir.isEmpty()) dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  const std::string runtime = dir.toStdString();
  const std::string name = identifier + ".instance";
  std::filesystem::path socket = std::filesystem::path(runtime) / name;
  if (socket.native().size() <= platform::kMaxSocketPath) return socket;
  return platform::short_socket_folder(runtime, kShortFolderStem, socket.native(), name) / name;
}

Plugin single_instance_plugin(Result<InstanceClaim> claim, SecondStartCallback callback) {
  // A plugin's start is copied around; the claim is taken once.
  auto made = std::make_shared<Result<InstanceClaim>>(std::move(claim));
  auto start = [made, callback = std::move(callback)](AppHandle app) -> Result<std::optional<int>> {
    return start_instance(*made, std::move(app), callback);
  };
  return Plugin{"single-instance", std::move(start), nullptr};
}

Plugin single_instance_plugin(std::filesystem::path socket, std::vector<std::string> args, std::string cwd,
                              SecondStartCallback callback, SingleInstanceOptions options) {
  auto start = [socket = std::move(socket), args = std::move(args), cwd = std::move(cwd),
                callback = std::move(callback), options](AppHandle app) -> Result<std::optional<int>> {
    auto claim = claim_single_instance(socket, args, cwd, app.core().config().product_name, options);
    return start_instance(claim, std::move(app), callback);
  };
  return Plugin{"single-instance", std::move(start), nullptr};
}

}  // namespace quorlane::framework
