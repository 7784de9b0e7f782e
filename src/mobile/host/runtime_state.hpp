#pragma once
// The runtime's eleven states, the host's log ring and the one event the
// runtime sends to the pages, "runtime://android" with a RuntimeEvent.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/record.hpp"

namespace quorlane::platform {
class EventSink;
}

namespace quorlane::mobile {

struct MobileHost;

enum class RuntimeState : std::uint8_t {
  uninstalled = 0,
  installing = 1,
  installed = 2,
  updating = 3,
  starting = 4,
  running = 5,
  suspended = 6,
  snapshotting = 7,
  stopping = 8,
  recovering = 9,
  needs_repair = 10,
};

// "uninstalled", "installing", …, "needs-repair".
[[nodiscard]] std::string_view runtime_state_name(RuntimeState state);

inline constexpr std::string_view kRuntimeEvent = "runtime://android";

struct RuntimeLogEntry {
  std::int64_t ts = 0;  // ms since the Unix epoch
  std::string level;
  std::string message;

  bool operator==(const RuntimeLogEntry&) const = default;
};

inline auto wire_record(wire::Tag<RuntimeLogEntry>) {
  return wire::record<RuntimeLogEntry>("RuntimeLogEntry",  //
                                       wire::required("ts", &RuntimeLogEntry::ts),
                                       wire::required("level", &RuntimeLogEntry::level),
                                       wire::required("message", &RuntimeLogEntry::message));
}

// The newest 1000 log entries in storage reserved once: appending to a full
// ring drops the oldest entry, in constant time, without allocating.
class LogRing {
 public:
  static constexpr std::size_t kCapacity = 1000;

  LogRing() { slots_.resize(kCapacity); }

  void push(RuntimeLogEntry entry);
  [[nodiscard]] std::size_t size() const { return size_; }
  // The newest min(n, size) entries, oldest first.
  [[nodiscard]] std::vector<RuntimeLogEntry> newest(std::size_t n) const;

 private:
  std::vector<RuntimeLogEntry> slots_;
  std::size_t first_ = 0;  // the oldest entry
  std::size_t size_ = 0;
};

// Records the state and its detail (none clears it) and the time of the
// change; sends nothing, logs nothing. A poisoned host lock changes nothing.
void set_runtime_state(MobileHost& host, RuntimeState state,
                       std::optional<std::string> detail = std::nullopt);

// Appends one entry stamped with the wall clock; nothing on a poisoned lock.
void push_runtime_log(MobileHost& host, std::string level, std::string message);
void push_runtime_log(MobileHost& host, std::string_view message);

// Sends a RuntimeEvent whose state and detail are the host's at this
// moment ("needs-repair" and none on a poisoned lock). `payload_json` is
// the payload's JSON text ("null" for none).
void emit_runtime_event(MobileHost& host, std::string_view kind, std::string_view severity,
                        std::string_view payload_json = "null");

// The same with state "installing" and no detail, without touching the
// host: the install progress and the update check's notices.
void emit_installing_event(platform::EventSink& events, std::int64_t ts, std::string_view kind,
                           std::string_view severity, std::string_view payload_json);

// The event's JSON text: kind, severity, ts, state, detail, payload.
[[nodiscard]] std::string runtime_event_json(std::string_view kind, std::string_view severity,
                                             std::int64_t ts, std::string_view state,
                                             const std::optional<std::string>& detail,
                                             std::string_view payload_json);

// Payload texts.
[[nodiscard]] std::string json_text(std::string_view text);
[[nodiscard]] std::string json_texts(const std::vector<std::string>& texts);

}  // namespace quorlane::mobile
