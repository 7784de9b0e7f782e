/*
 * Stores events and log lines under a mutex and hands out copies, so a list already fetched does
 * not change when more arrive. Nested log captures must end in reverse order, since each puts back
 * the sink it found.
 */
#include "platform/fake/recording_sinks.hpp"

namespace quorlane::platform::fake {

void RecordingEventSink::emit(std::string_view event, std::string payload_json) {
  const std::lock_guard<std::mutex> hold(mutex_);
  events_.push_back({std::string(event), std::move(payload_json)});
}

std::vector<RecordedEvent> RecordingEventSink::events() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return events_;
}

void RecordingEventSink::clear() {
  const std::lock_guard<std::mutex> hold(mutex_);
  events_.clear();
}

// Installing `this` here is early enough to be called at once: previous_ is declared last, so the
// mutex and the lines already exist.
CapturedLog::CapturedLog() : previous_(set_log_sink(this)) {}

CapturedLog::~CapturedLog() { set_log_sink(previous_); }

void CapturedLog::write_line(std::string_view line) {
  const std::lock_guard<std::mutex> hold(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> CapturedLog::lines() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return lines_;
}

void CapturedLog::clear() {
  const std::lock_guard<std::mutex> hold(mutex_);
  lines_.clear();
}

}  // namespace quorlane::platform::fake
