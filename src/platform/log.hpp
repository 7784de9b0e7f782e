#pragma once
// Log lines. Each is one line on standard error, begun by its area tag
// ("[detection] ..."), unless a sink is installed in its place (tests
// capture lines this way). Lines are written whole, also from several
// threads at once.

#include <string_view>

namespace quorlane::platform {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // One line, without its line feed.
  virtual void write_line(std::string_view line) = 0;
};

// Writes one line to the installed sink, else to standard error.
void log_line(std::string_view line);

// Installs `sink` (nullptr: standard error again) and returns the sink it
// replaces. The sink must outlive its installation.
LogSink* set_log_sink(LogSink* sink);

}  // namespace quorlane::platform
