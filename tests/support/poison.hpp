#pragma once
// Leaves a lock poisoned, as a holder that failed while holding it would.

#include <stdexcept>

#include "platform/poisonable.hpp"

namespace quorlane::testing {

template <class T>
void poison(platform::Poisonable<T>& value) {
  try {
    auto guard = value.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace quorlane::testing
