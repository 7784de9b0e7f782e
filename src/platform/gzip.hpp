#pragma once
// Reading gzip data (RFC 1952) in memory, through zlib.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quorlane::platform {

// The bytes that one gzip member (or several, one after another) packs.
// Fails with "gzip: ..." when the data is not gzip, is cut off or damaged
// (its checksum included), or unpacks to more than `limit` bytes, which is
// never exceeded in memory.
[[nodiscard]] Result<std::string> gunzip(std::string_view packed, std::uint64_t limit);

}  // namespace quorlane::platform
