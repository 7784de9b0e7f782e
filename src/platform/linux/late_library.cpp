/*
 * Loads a shared library with dlopen and writes the address of each requested function into the
 * caller's pointer, stopping at the first name it lacks.
 */
#include "platform/linux/late_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <string>

namespace quorlane::platform::linux_backend {

Status bind_late_library(const char* soname, std::initializer_list<LateFunction> functions) {
  const auto failed = [](std::string fallback) {
    const char* why = ::dlerror();
    return std::unexpected(why != nullptr ? std::string(why) : std::move(fallback));
  };
  (void)::dlerror();
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return failed(fmt::format("{}: cannot be loaded", soname));
  for (const LateFunction& function : functions) {
    (void)::dlerror();
    void* address = ::dlsym(handle, function.name_);
    if (address == nullptr) return failed(fmt::format("{}: no function {}", soname, function.name_));
    // Pointers are filled as the loop goes, so a failure on a later name leaves the earlier ones
    // already set.
    function.set_(function.to_, address);
  }
  return {};
}

}  // namespace quorlane::platform::linux_backend
