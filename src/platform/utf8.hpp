#pragma once
// Text from the operating system (file names, command lines, window titles)
// is bytes; the program's texts are UTF-8.

#include <string>
#include <string_view>

namespace quorlane::platform {

// A valid UTF-8 copy of `bytes`: each ill-formed sequence (a stray
// continuation byte, an overlong form, a surrogate, a cut-off sequence)
// becomes U+FFFD, as does a NUL byte when `replace_nul` is set.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes, bool replace_nul = false);

}  // namespace quorlane::platform
