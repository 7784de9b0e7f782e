#pragma once
// Names of the program's own threads, as tools like ps and top show them.

#include <string>
#include <string_view>

namespace quorlane::platform {

// Linux keeps 15 bytes of a thread name; longer names are cut there, at a
// UTF-8 character boundary ("quorlane-detection-fswatch" -> "quorlane-detect").
[[nodiscard]] std::string kernel_thread_name(std::string_view name);

// Names the calling thread; a failure leaves the old name and is not fatal.
void set_current_thread_name(std::string_view name);

}  // namespace quorlane::platform
