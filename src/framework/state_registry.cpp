/*
 * Keeps type-erased objects in a map under one mutex, which guards the map itself and not the
 * objects handed out.
 */
#include "framework/state_registry.hpp"
#include "platform/result.hpp"

#include <cxxabi.h>

#include <fmt/format.h>
#include <cstdlib>

namespace quorlane::framework {

std::string qualified_type_name(const std::type_info& type) {
  int status = 0;
  // Given no buffer, the call allocates the name with malloc, hence the copy and std::free below.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return type.name();
  std::string name(demangled);
  std::free(demangled);
  return name;
}

void* StateRegistry::find(const std::type_info& type) const {
  std::lock_guard hold(mutex_);
  const auto it = states_.find(std::type_index(type));
  // The pointer carries no ownership, so it dangles once the last share is gone.
  return it == states_.end() ? nullptr : it->second.get();
}

std::shared_ptr<void> StateRegistry::share(const std::type_info& type) const {
  std::lock_guard hold(mutex_);
  const auto it = states_.find(std::type_index(type));
  return it == states_.end() ? nullptr : it->second;
}

Status StateRegistry::insert(const std::type_info& type, std::shared_ptr<void> value) {
  std::lock_guard hold(mutex_);
  // For a duplicate type, emplace keeps the first object and reports false; the newcomer passed by
  // manage() is destroyed.
  if (!states_.emplace(std::type_index(type), std::move(value)).second) {
    return std::unexpected(
        fmt::format("state for type '{}' is already being managed", qualified_type_name(type)));
  }
  return {};
}

}  // namespace quorlane::framework
