#pragma once
// An event sink that keeps what was sent, and a log sink that captures the
// process's log lines while it lives.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_sink.hpp"
#include "platform/log.hpp"

namespace quorlane::platform::fake {

struct RecordedEvent {
  std::string name;
  std::string payload;  // JSON text as sent

  bool operator==(const RecordedEvent&) const = default;
};

class RecordingEventSink final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override;
  [[nodiscard]] std::vector<RecordedEvent> events() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

// Installed as the log sink from construction to destruction; the sink
// it replaced is put back afterwards.
class CapturedLog final : public LogSink {
 public:
  CapturedLog();
  ~CapturedLog() override;
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  void write_line(std::string_view line) override;
  [[nodiscard]] std::vector<std::string> lines() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  LogSink* previous_;
};

}  // namespace quorlane::platform::fake
