#pragma once
// A shared library opened at its first use instead of at the program's
// start: a library with a long tail of its own (libcurl brings a TLS stack,
// LDAP, SSH and more) costs every start its loading and relocation even
// when nothing is fetched. Opened once, it stays loaded for the process.

#include <initializer_list>
#include <string>
#include <type_traits>

#include "platform/result.hpp"

namespace quorlane::platform::linux_backend {

class LateLibrary {
 public:
  // A function pointer to fill in, typed from the library's own header
  // (decltype(&curl_easy_init)), and the name it has in the library.
  class Function {
   public:
    template <typename F>
    Function(F& to, const char* name) : to_(&to), name_(name), set_(&set<F>) {
      static_assert(std::is_function_v<std::remove_pointer_t<F>>, "a function pointer");
    }

   private:
    friend class LateLibrary;
    void* to_;
    const char* name_;
    void (*set_)(void* slot, void* address);

    template <typename F>
    static void set(void* slot, void* address) {
      *static_cast<F*>(slot) = reinterpret_cast<F>(address);
    }
  };

  // Opens `soname` (binding every symbol at once); fails with the loader's
  // own text, which names the library.
  [[nodiscard]] static Result<LateLibrary> open(const char* soname);

  // Fills in each function, in order; fails at the first the library lacks,
  // with a text that names it.
  [[nodiscard]] Status bind(std::initializer_list<Function> functions) const;

 private:
  LateLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}

  void* handle_;
  std::string soname_;
};

}  // namespace quorlane::platform::linux_backend
