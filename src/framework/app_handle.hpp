#pragma once
// The application handle: how commands, handlers, tasks and services reach
// the managed states, the windows and the event bus. It is a cheap copy and
// may be used from any thread, except where a member says otherwise.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

#include "framework/fatal.hpp"
#include "framework/state_registry.hpp"
#include "platform/result.hpp"

namespace quorlane::framework {

namespace plugins {
class ResourceTable;
}

class AppCore;
class AsyncRuntime;
class Window;
struct WindowConfig;

// Event names hold only ASCII letters, digits, '-', '/', ':' and '_'.
[[nodiscard]] bool valid_event_name(std::string_view name);

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // The managed state of type T, or nullptr when none was registered.
  template <class T>
  [[nodiscard]] T* try_state() const {
    return static_cast<T*>(find_state(typeid(T)));
  }
  // The managed state of type T; a type that was never registered is a
  // programming error that stops the process.
  template <class T>
  [[nodiscard]] T& state() const {
    T* found = try_state<T>();
    if (found == nullptr) fatal("state not managed for type '" + qualified_type_name(typeid(T)) + "'");
    return *found;
  }

  // A share in the managed state of type T (nullptr when none was
  // registered) that keeps it alive after the application has gone, for a
  // thread that runs until the process exits. Unlike a copy of the handle
  // it does not keep the application itself alive.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> shared_state() const {
    std::shared_ptr<void> found = share_state(typeid(T));
    return std::shared_ptr<T>(found, static_cast<T*>(found.get()));
  }

  // Broadcasts an event to every web view. `payload_json` is JSON text
  // ("null" for none). Any thread; delivered on the GUI thread.
  void emit(std::string event, std::string payload_json = "null") const;
  // Sends an event to the web views of the window labelled `target`.
  void emit_to(std::string target, std::string event, std::string payload_json = "null") const;

  // Runs `fn` on the GUI thread (later, in its event loop). Any thread.
  void post(std::function<void()> fn) const;

  // GUI thread only: the window with that label, or nullptr.
  [[nodiscard]] Window* get_window(std::string_view label) const;
  // GUI thread only: creates a window and its web view; fails when the label
  // is taken.
  [[nodiscard]] Result<Window*> create_window(const WindowConfig& config) const;

  // Asks for the end of the run, with `code` for the process (the first
  // request wins): calls are no longer taken, the event loop ends, and the
  // program ends in order (App::end). Any thread.
  void exit(int code) const;
  // Adds what the end must write before the process goes (a store's pending
  // saves); it gets the deadline it must keep. Any thread.
  void on_end(std::string name,
              std::function<void(std::chrono::steady_clock::time_point deadline)> flush) const;
  // Whether the end was asked for.
  [[nodiscard]] bool ending() const;

  [[nodiscard]] AsyncRuntime& runtime() const;
  // The resources that pages hold by id (stores, images, updates).
  [[nodiscard]] plugins::ResourceTable& resources() const;
  // The per-user data directory (XDG data home joined with the identifier).
  [[nodiscard]] const std::filesystem::path& data_dir() const;

  [[nodiscard]] bool valid() const { return core_ != nullptr; }
  [[nodiscard]] AppCore& core() const { return *core_; }

 private:
  [[nodiscard]] void* find_state(const std::type_info& type) const;
  [[nodiscard]] std::shared_ptr<void> share_state(const std::type_info& type) const;

  std::shared_ptr<AppCore> core_;
};

}  // namespace quorlane::framework
