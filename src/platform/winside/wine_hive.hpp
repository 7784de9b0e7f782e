#pragma once
// Reader of Wine's text registry hives (system.reg, user.reg).
//
// The format, line by line:
//   WINE REGISTRY Version 2                      first line
//   ;; All keys relative to REGISTRY\\Machine    the hive's own path
//   #arch=win64                                  before the first key
//   [Software\\Valve\\Steam] 1700000000          key header, Unix seconds
//   #time=1d9a2c3e4f5a6b7   #class="..."  #link  key attributes
//   "SteamPath"="c:/steam"   @="default"         REG_SZ
//   "x"=str(2):"%PATH%"   "m"=str(7):"a\0b\0"    other string types
//   "d"=dword:00000041                           REG_DWORD
//   "b"=hex:41,00,\                              REG_BINARY, and hex(N)
//     42                                         for type N, continued
//                                                after a trailing '\'
// Strings use C-like escapes (\\ \" \n \t \a \b \e \f \r \v, octal \0..\777)
// and \x with up to four hex digits for one UTF-16 unit; other bytes are
// UTF-8. A key that only appears as the parent of another key exists.
// String data is stored as UTF-16LE with a terminating NUL unit, as the
// registry keeps it. Malformed lines are skipped and reported; the hive is
// refused only when its first line is not the Wine header.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/winside/registry_tree.hpp"

namespace quorlane::platform::winside {

struct WineHive {
  HiveTree tree;                    // root_path from the header comment
  std::optional<std::string> arch;  // "win64", "win32"
  std::vector<std::string> problems;
};

[[nodiscard]] Result<WineHive> parse_wine_hive(std::string_view text);

}  // namespace quorlane::platform::winside
