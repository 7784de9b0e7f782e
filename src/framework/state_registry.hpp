#pragma once
// Managed state objects, keyed by their C++ type: at most one object of each
// type, created once and kept until the process ends.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "platform/result.hpp"

namespace quorlane::framework {

// The qualified name of a type as written in C++, e.g. "quorlane::state::AppState".
[[nodiscard]] std::string qualified_type_name(const std::type_info& type);

class StateRegistry {
 public:
  // Fails with "state for type '{}' is already being managed" when an
  // object of that type is already registered.
  template <class T>
  Status manage(std::unique_ptr<T> value) {
    std::shared_ptr<void> erased(value.release(), [](void* p) { delete static_cast<T*>(p); });
    return insert(typeid(T), std::move(erased));
  }

  // The registered object of type T, or nullptr.
  template <class T>
  [[nodiscard]] T* find() const {
    return static_cast<T*>(find(typeid(T)));
  }

  [[nodiscard]] void* find(const std::type_info& type) const;
  // A share in the registered object, or nullptr: it keeps the object
  // alive after the registry is gone (threads that run until the process
  // exits hold one).
  [[nodiscard]] std::shared_ptr<void> share(const std::type_info& type) const;

 private:
  Status insert(const std::type_info& type, std::shared_ptr<void> value);

  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace quorlane::framework
