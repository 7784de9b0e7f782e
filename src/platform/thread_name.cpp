/*
 * Cuts thread names to the kernel's limit before setting them, as pthread_setname_np refuses
 * longer ones.
 */
#include "platform/thread_name.hpp"

#include <pthread.h>

namespace quorlane::platform {

std::string kernel_thread_name(std::string_view name) {
  constexpr std::size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  // Steps back while the first dropped byte continues a character: a two-byte one at bytes 14 and
  // 15 goes whole, leaving 14 bytes.
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  const std::string cut = kernel_thread_name(name);
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace quorlane::platform
