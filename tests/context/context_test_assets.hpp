#pragma once
// The asset table made from tests/context/fixture_web when the tests are built.

#include "context/embedded_assets.hpp"

namespace quorlane::context::testing_assets {

[[nodiscard]] EmbeddedAssetTable fixture_assets();

}  // namespace quorlane::context::testing_assets
