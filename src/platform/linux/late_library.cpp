#include "platform/linux/late_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

namespace quorlane::platform::linux_backend {

Result<LateLibrary> LateLibrary::open(const char* soname) {
  (void)::dlerror();
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(why != nullptr ? std::string(why) : fmt::format("{}: cannot be loaded", soname));
  }
  return LateLibrary(handle, soname);
}

Status LateLibrary::bind(std::initializer_list<Function> functions) const {
  for (const Function& function : functions) {
    (void)::dlerror();
    void* address = ::dlsym(handle_, function.name_);
    if (address == nullptr) {
      const char* why = ::dlerror();
      return std::unexpected(why != nullptr ? std::string(why)
                                            : fmt::format("{}: no function {}", soname_, function.name_));
    }
    function.set_(function.to_, address);
  }
  return {};
}

}  // namespace quorlane::platform::linux_backend
