#pragma once
// Log lines. Each is one line on standard error, begun by the local time
// ("14:03:27.481 ") and then its area tag ("[detection] ..."), unless a
// sink is installed in its place (tests capture lines this way; a sink
// gets the line without the time). Lines are written whole, also from
// several threads at once.

#include <chrono>
#include <string>
#include <string_view>

namespace quorlane::platform {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // One line, without its line feed.
  virtual void write_line(std::string_view line) = 0;
};

// Writes one line to the installed sink, else to standard error. A text of
// several lines is written as that many lines.
void log_line(std::string_view line);

// Installs `sink` (nullptr: standard error again) and returns the sink it
// replaces. The sink must outlive its installation.
LogSink* set_log_sink(LogSink* sink);

// The time stamp that begins a line on standard error: the local time of
// `at` as "HH:MM:SS.mmm " (hours 00 to 23, the milliseconds cut, not
// rounded).
[[nodiscard]] std::string log_stamp(std::chrono::system_clock::time_point at);

}  // namespace quorlane::platform
