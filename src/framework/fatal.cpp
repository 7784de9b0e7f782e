#include "framework/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorlane::framework {

void fatal(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(kFatalExitCode);
}

}  // namespace quorlane::framework
