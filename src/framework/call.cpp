#include "framework/call.hpp"

#include <fmt/format.h>

namespace quorlane::framework {

Responder::~Responder() {
  Sink sink;
  {
    std::lock_guard hold(mutex_);
    sink.swap(sink_);
  }
  if (sink) sink(Answer::error(fmt::format("command {} ended without an answer", command_)));
}

bool Responder::respond(Answer answer) {
  Sink sink;
  {
    std::lock_guard hold(mutex_);
    sink.swap(sink_);
  }
  if (!sink) return false;
  sink(std::move(answer));
  return true;
}

}  // namespace quorlane::framework
