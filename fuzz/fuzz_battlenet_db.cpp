// The Battle.net product database reader: any bytes are read in place,
// every length is checked against what is left, and every entry it keeps
// holds what the scanner relies on.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "detection/launchers/battlenet_db.hpp"
#include "platform/winside/unicode.hpp"

namespace ql = quorlane::detection::launchers;

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  // Half the candidates exist, so that both answers are taken.
  const auto present = [](std::string_view path) {
    return (static_cast<unsigned char>(path.back()) & 1) == 0;
  };
  for (const ql::BattlenetInstall& install : ql::read_battlenet_installs(file, present)) {
    check(!install.uid.empty() && install.uid.back() != '\0');
    check(quorlane::platform::winside::is_valid_utf8(install.uid));
    if (install.install_folder) {
      const std::string& folder = *install.install_folder;
      check(folder.size() >= 3 && folder[1] == ':' && (folder[2] == '\\' || folder[2] == '/'));
      check(present(folder));
    }
    if (install.version) {
      check(!install.version->empty());
      for (const char c : *install.version) check(c >= 0x20 && c <= 0x7E);
    }
  }
  std::size_t position = 0;
  while (position < size) {
    const std::size_t before = position;
    (void)ql::read_varint(file, position);
    check(position > before && position <= size && position - before <= 10);
  }
  return 0;
}
