#pragma once
// Version resources of Windows executables, read by our own portable PE
// reader (every offset and size is checked against the file).
//
// read_version_resource finds the RT_VERSION resource of a PE32 or PE32+
// image and returns its bytes: the version block that GetFileVersionInfoW
// fills. query_version_value looks a sub-block up in such a block as
// VerQueryValueW does: "\" is the fixed file information,
// "\VarFileInfo\Translation" the translation table and
// "\StringFileInfo\040904b0\ProductName" one string; names compare without
// regard to case.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/winside/files.hpp"

namespace quorlane::platform::winside {

// The largest version block: its length field has 16 bits.
inline constexpr std::size_t max_version_block = 0xFFFF;

// The version block of the image, or why there is none.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_version_resource(const RandomAccessFile& file);

struct VersionValue {
  // The value's bytes as far as the block holds them.
  std::span<const std::uint8_t> data;
  // The length the block gives the value: UTF-16 units (the terminating
  // NUL included) for a text value, bytes for a binary one.
  std::uint32_t length = 0;
  bool text = false;
};

[[nodiscard]] std::optional<VersionValue> query_version_value(std::span<const std::uint8_t> block,
                                                              std::u16string_view sub_block);

}  // namespace quorlane::platform::winside
