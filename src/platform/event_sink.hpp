#pragma once
// Where domain code sends the events that the host broadcasts to every open
// web view ("detection://provider-progress" and the like). The host adapts
// its application handle to this interface; domain code never sees the
// framework. A sink that cannot deliver drops the event: senders neither
// retry nor log.

#include <string>
#include <string_view>

namespace quorlane::platform {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // One event: its name and its payload as JSON text.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace quorlane::platform
