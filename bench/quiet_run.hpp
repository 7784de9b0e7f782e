#pragma once
// The main function of a benchmark that prepares files of its own and
// logs nothing: its log lines are dropped, and a SetupFailed thrown while
// it prepares ends it with "<name>: <reason>" and exit code 1, after the
// prepared files were removed on the way out.

#include <fmt/format.h>

#include <stdexcept>
#include <string_view>

#include "platform/log.hpp"

namespace quorlane::bench {

struct SetupFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class NoLog final : public platform::LogSink {
 public:
  void write_line(std::string_view) override {}
};

inline int run_quietly(std::string_view name, int argc, char** argv, int (*run)(int, char**)) {
  NoLog quiet;
  platform::set_log_sink(&quiet);
  try {
    return run(argc, argv);
  } catch (const SetupFailed& failed) {
    fmt::print(stderr, "{}: {}\n", name, failed.what());
    return 1;
  }
}

}  // namespace quorlane::bench
