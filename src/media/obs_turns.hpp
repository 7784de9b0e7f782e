#pragma once
// What the OBS commands of one library share from one call to the next:
//   - the instant replay under way: a save that starts while another one
//     runs answers that one's clip (or its failure), so that a double press
//     gives one clip, never a copy of the one file OBS wrote;
//   - the turns of the replay buffer's starts and stops: a start never
//     reaches OBS while a stop of this program is still under way, nor a
//     stop while a start is, each in the order they came.
// One per library (MediaLibrary); waits are suspended, holding no thread.

#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "media/media_records.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace quorlane::media {

class ObsTurns {
 public:
  using SaveResult = Result<LocalClip>;

  // The save under way, for a caller to wait on; none when there is none:
  // the caller then leads a save of its own and must end it with
  // end_save (SaveLead does).
  std::optional<platform::Handoff<SaveResult>> join_save() {
    std::lock_guard hold(mutex_);
    if (!saving_) {
      saving_ = true;
      return std::nullopt;
    }
    platform::Handoff<SaveResult> slot;
    joined_.push_back(slot);
    return slot;
  }

  // The lead save's result goes to every save that joined it.
  void end_save(const SaveResult& result) {
    std::vector<platform::Handoff<SaveResult>> joined;
    {
      std::lock_guard hold(mutex_);
      saving_ = false;
      joined.swap(joined_);
    }
    for (const auto& slot : joined) (void)slot.fill(result);
  }

  enum class BufferCommand { start, stop };

  // Holds the replay buffer's turn until it goes.
  class BufferTurn {
   public:
    explicit BufferTurn(ObsTurns* owner) : owner_(owner) {}
    BufferTurn(BufferTurn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    BufferTurn& operator=(BufferTurn&&) = delete;
    BufferTurn(const BufferTurn&) = delete;
    ~BufferTurn() {
      if (owner_ != nullptr) owner_->leave_buffer_turn();
    }

   private:
    ObsTurns* owner_;
  };

  // Starts run side by side, and so do stops; a start never overlaps a
  // stop: a call waits until the calls of the other kind that came before
  // it have ended.
  platform::Task<BufferTurn> buffer_turn(BufferCommand command) {
    std::optional<platform::Handoff<bool>> wait;
    {
      std::lock_guard hold(mutex_);
      if (buffer_running_ == 0 || (buffer_command_ == command && buffer_waiting_.empty())) {
        buffer_command_ = command;
        ++buffer_running_;
      } else {
        wait.emplace();
        buffer_waiting_.emplace_back(command, *wait);
      }
    }
    if (wait) (void)co_await wait->wait();
    co_return BufferTurn(this);
  }

 private:
  // When the last call of a kind ends, the calls that wait next, as many as
  // are of one kind, take the turn.
  void leave_buffer_turn() {
    std::vector<platform::Handoff<bool>> admitted;
    {
      std::lock_guard hold(mutex_);
      if (--buffer_running_ > 0 || buffer_waiting_.empty()) return;
      buffer_command_ = buffer_waiting_.front().first;
      while (!buffer_waiting_.empty() && buffer_waiting_.front().first == buffer_command_) {
        admitted.push_back(std::move(buffer_waiting_.front().second));
        buffer_waiting_.pop_front();
        ++buffer_running_;
      }
    }
    for (const auto& slot : admitted) (void)slot.fill(true);
  }

  std::mutex mutex_;
  bool saving_ = false;
  std::vector<platform::Handoff<SaveResult>> joined_;
  BufferCommand buffer_command_ = BufferCommand::start;
  int buffer_running_ = 0;
  std::deque<std::pair<BufferCommand, platform::Handoff<bool>>> buffer_waiting_;
};

}  // namespace quorlane::media
