#pragma once
// A value behind its own mutex that remembers when a holder failed.
//
// A guard that is released while an exception unwinds the stack marks the
// value poisoned: whatever that holder was doing may have been left half
// done. Later holders see the mark through Guard::poisoned() and decide
// what it means for them (refuse, ignore, or repair and clear_poison()).

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace quorlane::platform {

template <class T>
class Poisonable {
 public:
  Poisonable() = default;
  explicit Poisonable(T value) : value_(std::move(value)) {}

  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          was_poisoned_(other.was_poisoned_),
          exceptions_at_lock_(other.exceptions_at_lock_) {}
    Guard& operator=(Guard&&) = delete;

    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_at_lock_) {
        owner_->poisoned_ = true;
      }
      owner_->mutex_.unlock();
    }

    // True when an earlier holder failed while holding the lock.
    [[nodiscard]] bool poisoned() const noexcept { return was_poisoned_; }

    T& operator*() noexcept { return owner_->value_; }
    const T& operator*() const noexcept { return owner_->value_; }
    T* operator->() noexcept { return &owner_->value_; }
    const T* operator->() const noexcept { return &owner_->value_; }

    // Removes the poison mark, for holders that have repaired the value.
    void clear_poison() noexcept {
      owner_->poisoned_ = false;
      was_poisoned_ = false;
    }

   private:
    friend class Poisonable;
    struct Adopt {};
    explicit Guard(Poisonable& owner) : owner_(&owner), exceptions_at_lock_(std::uncaught_exceptions()) {
      owner_->mutex_.lock();
      was_poisoned_ = owner_->poisoned_;
    }
    // For a mutex the caller has just locked.
    Guard(Poisonable& owner, Adopt)
        : owner_(&owner), was_poisoned_(owner.poisoned_), exceptions_at_lock_(std::uncaught_exceptions()) {}

    Poisonable* owner_;
    bool was_poisoned_ = false;
    int exceptions_at_lock_;
  };

  // Blocks until the lock is free; never fails. Check Guard::poisoned().
  [[nodiscard]] Guard lock() { return Guard(*this); }

  // Takes the lock only when it is free at once; nothing when another
  // holder has it. Check Guard::poisoned() as after lock().
  [[nodiscard]] std::optional<Guard> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return std::optional<Guard>(std::in_place, Guard(*this, typename Guard::Adopt{}));
  }

  [[nodiscard]] bool is_poisoned() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace quorlane::platform
