#pragma once
// Writing a piece of a file whole, as the asset files are written.

#include <expected>
#include <string>
#include <string_view>

namespace quorlane::mobile::assets {

// Writes all of `bytes` to `fd`; an interrupted write is repeated. "failed
// to write whole buffer" when the system takes no byte, the OS error text
// for any other failure.
[[nodiscard]] std::expected<void, std::string> write_whole(int fd, std::string_view bytes);

}  // namespace quorlane::mobile::assets
