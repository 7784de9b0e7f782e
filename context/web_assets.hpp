#pragma once
// The embedded front end of the program: the files of web/, made into a
// table when the program is built (context/CMakeLists.txt).

#include "context/embedded_assets.hpp"

namespace quorlane::context {

[[nodiscard]] EmbeddedAssetTable web_assets();

}  // namespace quorlane::context
