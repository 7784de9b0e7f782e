#pragma once
// A shared library opened at its first use instead of at the program's
// start: a library with a long tail of its own (libcurl brings a TLS stack,
// LDAP, SSH and more) costs every start its loading and relocation even
// when nothing is fetched. Opened once, it stays loaded for the process.

#include <initializer_list>
#include <type_traits>

#include "platform/result.hpp"

namespace quorlane::platform::linux_backend {

// A function pointer to fill in, typed from the library's own header
// (decltype(&curl_easy_init)), and the name it has in the library.
class LateFunction {
 public:
  template <typename F>
  LateFunction(F& to, const char* name) : to_(&to), name_(name), set_(&set<F>) {
    static_assert(std::is_function_v<std::remove_pointer_t<F>>, "a function pointer");
  }

 private:
  friend Status bind_late_library(const char* soname, std::initializer_list<LateFunction> functions);

  template <typename F>
  static void set(void* slot, void* address) {
    *static_cast<F*>(slot) = reinterpret_cast<F>(address);
  }

  void* to_;
  const char* name_;
  void (*set_)(void* slot, void* address);
};

// Opens `soname` (binding every symbol at once) and fills in each function,
// in order. Fails with the loader's own text, which names the library or
// the first function it lacks.
[[nodiscard]] Status bind_late_library(const char* soname, std::initializer_list<LateFunction> functions);

}  // namespace quorlane::platform::linux_backend
