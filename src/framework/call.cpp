/*
 * Delivers at most one answer per call by swapping the sink out under the mutex: whoever gets the
 * full sink sends, and later callers find it empty. The sink and the place taker run with the
 * mutex released, so they may call back into the responder without deadlock.
 */
#include "framework/call.hpp"

#include <fmt/format.h>

namespace quorlane::framework {

Responder::~Responder() {
  if (Sink sink = take_sink())
    sink(Answer::error(fmt::format("command {} ended without an answer", command_)));
}

bool Responder::respond(Answer answer) {
  std::shared_ptr<const void> place;
  {
    std::lock_guard hold(mutex_);
    place.swap(held_place_);
  }
  if (answer.kind == Answer::Kind::Raw && answer.file && !answer.place) answer.place = std::move(place);
  Sink sink = take_sink();
  if (!sink) return false;
  sink(std::move(answer));
  return true;
}

void Responder::take_places_with(PlaceTaker taker) {
  std::lock_guard hold(mutex_);
  place_taker_ = std::move(taker);
}

Status Responder::hold_place() {
  PlaceTaker taker;
  {
    std::lock_guard hold(mutex_);
    if (held_place_ || !place_taker_) return {};
    taker = place_taker_;
  }
  QUORLANE_TRY(place, taker());
  std::lock_guard hold(mutex_);
  held_place_ = std::move(*place);
  return {};
}

void Responder::close_when(std::shared_ptr<const std::atomic<bool>> closed) {
  std::lock_guard hold(mutex_);
  closed_ = std::move(closed);
}

Responder::Sink Responder::take_sink() {
  Sink sink;
  std::lock_guard hold(mutex_);
  sink.swap(sink_);
  // The sink is already emptied here, so a call that meets the closed flag stays unanswered for
  // good.
  if (closed_ && closed_->load()) return {};
  return sink;
}

}  // namespace quorlane::framework
