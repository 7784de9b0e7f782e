#include "framework/call.hpp"

#include <fmt/format.h>

namespace quorlane::framework {

Responder::~Responder() {
  if (Sink sink = take_sink())
    sink(Answer::error(fmt::format("command {} ended without an answer", command_)));
}

bool Responder::respond(Answer answer) {
  Sink sink = take_sink();
  if (!sink) return false;
  sink(std::move(answer));
  return true;
}

void Responder::close_when(std::shared_ptr<const std::atomic<bool>> closed) {
  std::lock_guard hold(mutex_);
  closed_ = std::move(closed);
}

Responder::Sink Responder::take_sink() {
  Sink sink;
  std::lock_guard hold(mutex_);
  sink.swap(sink_);
  if (closed_ && closed_->load()) return {};
  return sink;
}

}  // namespace quorlane::framework
