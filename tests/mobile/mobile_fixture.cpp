/*
 * Runs the mobile host against scripted peers instead of real programs. The fake monitor serves
 * its socket from one thread, which shares the recorded requests with the test under a mutex and
 * ends when a byte arrives in the wake pipe. The host fixture answers child runs from a list of
 * adb replies and turns sleeps into steps of the fake clock. The built host holds pointers and
 * callbacks into the fixture, so it must not be used after the fixture is gone.
 */
#include "mobile_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "wire/reader.hpp"

namespace quorlane::mobile::testing {

namespace fs = std::filesystem;

FakeMonitor::FakeMonitor(fs::path socket, Answer answer, std::string greeting)
    : socket_(std::move(socket)), answer_(std::move(answer)), greeting_(std::move(greeting)) {
  fs::create_directories(socket_.parent_path());
  // A socket file left from before would make bind fail with "address in use".
  fs::remove(socket_);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure is zeroed and the last byte never written, so the path stays terminated. The
  // path has to fit in sun_path with one byte to spare.
  std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 8) != 0) {
    throw std::runtime_error("the fake monitor cannot listen on " + socket_.native());
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Started last: the thread uses the listener and the pipe at once. As listening began before
  // this, a client can connect as soon as the constructor returns.
  thread_ = std::thread([this] { serve(); });
}

// Nobody reads the byte, so the pipe stays readable and the one write ends both the conversation's
// poll and then the accept loop's.
FakeMonitor::~FakeMonitor() {
  (void)!::write(wake_[1], "x", 1);
  // The descriptors may be closed only after the join, since the thread polls them until it
  // returns.
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<std::string> FakeMonitor::requests() const {
  std::lock_guard hold(mutex_);
  return requests_;
}

std::vector<std::string> FakeMonitor::ok(const std::string&) { return {R"({"return": {}})"}; }

// Serves one connection at a time; further clients wait in the listen queue until the current
// conversation ends.
void FakeMonitor::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    converse(fd);
    ::close(fd);
  }
}

// Ends when the peer closes, after 5 s without input, on the wake byte, or when the script gives
// no lines.
void FakeMonitor::converse(int fd) {
  const auto send_line = [fd](const std::string& line) {
    const std::string text = line + "\r\n";
    (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  };
  send_line(greeting_);
  std::string pending;
  char chunk[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, 5000) <= 0 || fds[1].revents != 0) return;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    pending.append(chunk, static_cast<std::size_t>(n));
    // One read may hold several requests or part of one. From "a\nb" it handles "a" and keeps "b"
    // until its newline arrives.
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string request = pending.substr(0, end);
      pending.erase(0, end + 1);
      {
        // Recorded before the reply goes out, so a client that has its answer finds the request in
        // the list. The lock is released before the script runs, so a script may call requests()
        // itself.
        std::lock_guard hold(mutex_);
        requests_.push_back(request);
      }
      // The capabilities step is the protocol's own; scripts answer the rest.
      const auto lines =
          request.find("qmp_capabilities") != std::string::npos ? ok(request) : answer_(request);
      if (lines.empty()) return;
      for (const std::string& line : lines) send_line(line);
    }
  }
}

HostFixture::HostFixture() : base(temp.path() / "data") {
  // The monitor's folder goes into a runtime folder of the test's own.
  fs::create_directories(temp.path() / "run");
  fs::permissions(temp.path() / "run", fs::perms::owner_all);
  env["XDG_RUNTIME_DIR"] = (temp.path() / "run").string();
  // Two minutes of fake time: the waits move the clock and do not hold up the test.
  timings.device_wait = std::chrono::seconds(120);
  // Every run counts as a normal exit; a failure is expressed through the reply's code, never as a
  // child that could not be started.
  children->on_run(
      [this](const platform::ChildSpec& spec) -> std::expected<platform::ChildOutput, std::string> {
        const AdbReply reply = reply_for(spec);
        platform::ChildOutput out;
        out.status = {platform::ExitStatus::Kind::exited, reply.code};
        out.out = reply.out;
        out.err = reply.err;
        return out;
      });
}

// Empty files are enough because the children are fake. Call it before build for the host to start
// as installed.
void HostFixture::install_components() {
  const fs::path runtime = base / "mobile" / "runtime";
  platform::testing::write_text(runtime / "qemu" / "qemu-system-x86_64", "", true);
  platform::testing::write_text(runtime / "adb" / "adb", "", true);
  platform::testing::write_text(runtime / "image" / "system.img", "");
}

void HostFixture::device_boots() {
  list_devices("127.0.0.1:5555\tdevice\n");
  on_adb("-s 127.0.0.1:5555 shell 'getprop'", {0, "1\n", ""});
}

// Timings are copied here, so set them first; env and kvm are looked up at each call and may
// change later. A second build destroys the earlier host and any reference to it.
MobileHost& HostFixture::build(AssetSide assets) {
  MobileServices services;
  services.children = children;
  services.processes = processes.factory();
  services.clock = &clock;
  services.sleep = [this](milliseconds ms) { clock.advance(ms); };
  services.events = sink;
  services.env = [this](std::string_view name) -> std::optional<std::string> {
    const auto found = env.find(std::string(name));
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
  services.kvm_usable = [this] { return kvm; };
  services.adb_server_port = 15038;
  services.timings = timings;
  host = build_mobile_host(base, std::move(services), std::move(assets), {"https://127.0.0.1:9/m.json", ""});
  return *host;
}

// Looks only at the arguments, not the program. "devices" must match exactly; the rest match by
// prefix, newest first, so a test can override device_boots later on.
AdbReply HostFixture::reply_for(const platform::ChildSpec& spec) const {
  std::string joined;
  for (const std::string& arg : spec.args) joined += (joined.empty() ? "" : " ") + arg;
  if (joined == "devices") return {0, "List of devices attached\n" + devices_, ""};
  for (auto it = adb_replies_.rbegin(); it != adb_replies_.rend(); ++it) {
    if (joined.starts_with(it->first)) return it->second;
  }
  return {};
}

std::vector<std::vector<std::string>> HostFixture::adb_runs() const {
  std::vector<std::vector<std::string>> out;
  for (const platform::ChildSpec& spec : children->runs()) {
    if (spec.program.ends_with("adb")) out.push_back(spec.args);
  }
  return out;
}

std::vector<std::string> HostFixture::event_kinds() const {
  std::vector<std::string> kinds;
  for (const auto& event : sink->events()) {
    const auto parsed = wire::parse_json(event.payload);
    // A payload that does not parse still gets an entry, which keeps the positions in step with
    // events().
    kinds.emplace_back(parsed ? (*parsed)["kind"].as_string() : "?");
  }
  return kinds;
}

std::vector<std::string> HostFixture::events() const {
  std::vector<std::string> out;
  for (const auto& event : sink->events()) out.push_back(event.payload);
  return out;
}

std::string HostFixture::state_name() {
  return std::string(runtime_state_name(host->state.lock()->runtime_state));
}

}  // namespace quorlane::mobile::testing
