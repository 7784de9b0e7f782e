/*
 * Keeps the host's runtime state and log entries behind the host lock, and builds and sends the
 * JSON event that reports the state. Changing the state, logging and sending are separate steps,
 * each taking the lock for itself. An event carries the state found when it is sent, so a caller
 * sets the state first and emits afterwards.
 */
#include "mobile/host/runtime_state.hpp"

#include "mobile/host/mobile_host.hpp"
#include "platform/event_sink.hpp"
#include "wire/writer.hpp"

namespace quorlane::mobile {

namespace {

// Indexed by the numeric value of RuntimeState, so the order must follow the enum's: running is 5
// and finds "running" at index 5.
constexpr std::array<std::string_view, 11> kStateNames = {
    "uninstalled", "installing",   "installed", "updating",   "starting",     "running",
    "suspended",   "snapshotting", "stopping",  "recovering", "needs-repair",
};

}  // namespace

std::string_view runtime_state_name(RuntimeState state) {
  const auto index = static_cast<std::size_t>(state);
  // A value outside the enum, such as 11, reads as the last name, "needs-repair".
  return index < kStateNames.size() ? kStateNames[index] : kStateNames.back();
}

void LogRing::push(RuntimeLogEntry entry) {
  if (size_ == kCapacity) {
    // The oldest slot takes the new entry and the one after it becomes the oldest; from 999,
    // first_ wraps to 0.
    slots_[first_] = std::move(entry);
    first_ = (first_ + 1) % kCapacity;
    return;
  }
  slots_[(first_ + size_) % kCapacity] = std::move(entry);
  ++size_;
}

std::vector<RuntimeLogEntry> LogRing::newest(std::size_t n) const {
  const std::size_t count = std::min(n, size_);
  std::vector<RuntimeLogEntry> out;
  out.reserve(count);
  // With 1000 entries, first_ 3 and n 2, i runs over 998 and 999, which are slots 1 and 2. Capping
  // count at size_ keeps the subtraction from wrapping below zero.
  for (std::size_t i = size_ - count; i < size_; ++i) out.push_back(slots_[(first_ + i) % kCapacity]);
  return out;
}

void set_runtime_state(MobileHost& host, RuntimeState state, std::optional<std::string> detail) {
  const auto now = host.clock().monotonic_now();
  auto held = host.state.lock();
  if (held.poisoned()) return;
  held->runtime_state = state;
  held->detail = std::move(detail);
  held->state_changed_at = now;
}

void push_runtime_log(MobileHost& host, std::string level, std::string message) {
  auto held = host.state.lock();
  if (held.poisoned()) return;
  held->logs.push({host.now_ms(), std::move(level), std::move(message)});
}

void push_runtime_log(MobileHost& host, std::string_view message) {
  push_runtime_log(host, "info", std::string(message));
}

std::string runtime_event_json(std::string_view kind, std::string_view severity, std::int64_t ts,
                               std::string_view state, const std::optional<std::string>& detail,
                               std::string_view payload_json) {
  std::string out;
  wire::JsonWriter writer(out);
  writer.begin_object();
  writer.key("kind");
  writer.string(kind);
  writer.key("severity");
  writer.string(severity);
  writer.key("ts");
  writer.number(ts);
  writer.key("state");
  writer.string(state);
  writer.key("detail");
  if (detail) {
    writer.string(*detail);
  } else {
    writer.null();
  }
  writer.end_object();
  // The payload is JSON already: it goes in as it is, last.
  out.pop_back();
  // Stands in for the closing brace just dropped. Five keys always precede it, so the comma fits;
  // an empty payload_json would leave invalid JSON.
  out += R"(,"payload":)";
  out += payload_json;
  out += '}';
  return out;
}

void emit_runtime_event(MobileHost& host, std::string_view kind, std::string_view severity,
                        std::string_view payload_json) {
  std::string state;
  std::optional<std::string> detail;
  {
    // State and detail are copied under one lock, so they belong together, and the lock is
    // released before the sink is called.
    auto held = host.state.lock();
    if (held.poisoned()) {
      state = runtime_state_name(RuntimeState::needs_repair);
    } else {
      state = runtime_state_name(held->runtime_state);
      detail = held->detail;
    }
  }
  if (!host.services.events) return;
  host.services.events->emit(kRuntimeEvent,
                             runtime_event_json(kind, severity, host.now_ms(), state, detail, payload_json));
}

void emit_installing_event(platform::EventSink& events, std::int64_t ts, std::string_view kind,
                           std::string_view severity, std::string_view payload_json) {
  events.emit(kRuntimeEvent,
              runtime_event_json(kind, severity, ts, runtime_state_name(RuntimeState::installing),
                                 std::nullopt, payload_json));
}

std::string json_text(std::string_view text) {
  std::string out;
  wire::append_json_string(out, text);
  return out;
}

std::string json_texts(const std::vector<std::string>& texts) { return wire::to_json(texts); }

}  // namespace quorlane::mobile
