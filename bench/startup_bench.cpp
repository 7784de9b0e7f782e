// The program's start against a bare QWebEngineView window's: from handing
// the program to exec until its main window is mapped on the display to
// stay, as the X server reports it (a MapNotify of a top-level window, or of
// the window manager's frame, holding a window whose _NET_WM_PID is the
// started process, not unmapped or destroyed within the next second). A
// window that goes again at once is not the one the player sees: a Qt
// window made for raster drawing is destroyed and made anew when a web
// view's OpenGL render widget arrives in it, and whether the window manager
// maps the first one before it goes is a race. Both sides start on the
// same display with the same web-engine flags, sandbox setting and remote
// page (program_run.hpp), in turn, each ended (with the engine's processes)
// before the next start.
//   startup_mapped  exec -> main window mapped to stay

#include <fmt/format.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QString>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "program_run.hpp"

namespace {

using namespace quorlane;
using Clock = std::chrono::steady_clock;

// Watches the display for top-level windows being mapped.
class MapWatch {
 public:
  MapWatch() : connection_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(connection_) != 0) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    const char name[] = "_NET_WM_PID";
    auto* atom =
        xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, sizeof name - 1, name), nullptr);
    if (atom != nullptr) pid_atom_ = atom->atom;
    std::free(atom);
    xcb_flush(connection_);
  }
  ~MapWatch() { xcb_disconnect(connection_); }
  MapWatch(const MapWatch&) = delete;
  MapWatch& operator=(const MapWatch&) = delete;

  [[nodiscard]] bool usable() const {
    return xcb_connection_has_error(connection_) == 0 && pid_atom_ != XCB_NONE;
  }

  // Drops what came before.
  void drain() {
    while (auto* event = xcb_poll_for_event(connection_)) std::free(event);
  }

  // When the first window of `pid` that stays mapped for `settle` was
  // mapped, or none within `bound`.
  std::optional<Clock::time_point> wait_for_lasting_map(pid_t pid, std::chrono::milliseconds bound,
                                                        std::chrono::milliseconds settle) {
    const auto until = Clock::now() + bound;
    std::optional<std::pair<xcb_window_t, Clock::time_point>> mapped;
    while (Clock::now() < until) {
      while (auto* event = xcb_poll_for_event(connection_)) {
        const auto at = Clock::now();
        const auto type = event->response_type & 0x7f;
        xcb_window_t window = XCB_NONE;
        if (type == XCB_MAP_NOTIFY) window = reinterpret_cast<xcb_map_notify_event_t*>(event)->window;
        if (type == XCB_UNMAP_NOTIFY) window = reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window;
        if (type == XCB_DESTROY_NOTIFY) window = reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window;
        std::free(event);
        if (type == XCB_MAP_NOTIFY && !mapped && holds_pid(window, pid, 0)) mapped.emplace(window, at);
        if (type != XCB_MAP_NOTIFY && mapped && mapped->first == window) mapped.reset();
      }
      if (mapped && Clock::now() - mapped->second >= settle) return mapped->second;
      if (xcb_connection_has_error(connection_) != 0) return std::nullopt;
      pollfd fd{xcb_get_file_descriptor(connection_), POLLIN, 0};
      ::poll(&fd, 1, 20);
    }
    return std::nullopt;
  }

 private:
  // The window, or one below it (the frame's client), carries `pid`.
  bool holds_pid(xcb_window_t window, pid_t pid, int depth) {
    auto* property = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, pid_atom_, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    bool found = false;
    if (property != nullptr && xcb_get_property_value_length(property) == 4) {
      std::uint32_t value = 0;
      std::memcpy(&value, xcb_get_property_value(property), 4);
      found = static_cast<pid_t>(value) == pid;
    }
    std::free(property);
    if (found || depth >= 3) return found;
    auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr);
    if (tree == nullptr) return false;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; !found && i < xcb_query_tree_children_length(tree); ++i)
      found = holds_pid(children[i], pid, depth + 1);
    std::free(tree);
    return found;
  }

  xcb_connection_t* connection_;
  xcb_window_t root_ = XCB_NONE;
  xcb_atom_t pid_atom_ = XCB_NONE;
};

double time_to_map(MapWatch& watch, const QString& program, const QStringList& args,
                   const QProcessEnvironment& env) {
  watch.drain();
  const auto start = Clock::now();
  bench::Started started(program, args, env);
  const auto mapped =
      watch.wait_for_lasting_map(started.pid(), std::chrono::seconds(30), std::chrono::seconds(1));
  if (!mapped) {
    fmt::print(stderr, "startup_bench: {} mapped no window\n", program.toStdString());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(*mapped - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  MapWatch watch;
  if (!watch.usable()) {
    fmt::print("startup_mapped: skipped: needs an X display\n");
    return 0;
  }
  if (auto why = bench::enter_private_network()) {
    fmt::print("startup_mapped: skipped: {}\n", *why);
    return 0;
  }
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("quorlane-startup-bench-" + std::to_string(::getpid()));
  bench::BenchSite site(root);

  bench::Comparison start;
  start.name = "startup_mapped";
  start.target = 1.05;
  start.rounds = 21;
  start.warmup = 2;
  start.measured_figure = [&] {
    return time_to_map(watch, QStringLiteral(QUORLANE_PROGRAM), {}, site.env("program"));
  };
  start.baseline_figure = [&] {
    return time_to_map(
        watch, QStringLiteral(QUORLANE_BARE_WINDOW),
        {QString::fromStdString(bench::BenchSite::url()), QString::fromStdString(site.bare_data())},
        site.env("bare"));
  };
  return bench::run(argc, argv, {start});
}
