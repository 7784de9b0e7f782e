#pragma once
// The version resource of an executable: the texts the system names and
// recognises games by, and whether the file carries a signature.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/winside/files.hpp"

namespace quorlane::detection::providers {

struct ExeVersionInfo {
  std::optional<std::string> product_name;
  std::optional<std::string> file_description;
  std::optional<std::string> company_name;
  std::optional<std::string> file_version;  // the string table's text, as stored
  // The PE header names a certificate table (non-zero offset and size);
  // the certificate is neither read nor checked.
  bool is_signed = false;

  bool operator==(const ExeVersionInfo&) const = default;
};

// The four texts under the file's first listed translation (0409/04B0 when
// it lists none) and the certificate test. No record when the file cannot
// be read or has no version resource.
[[nodiscard]] std::optional<ExeVersionInfo> read_exe_version_info(const platform::winside::FileSystem& files,
                                                                  std::string_view path);

// One text of the string table "\StringFileInfo\<language><code page>\<name>"
// (four lower-case hex digits each): the value's length less its NUL in
// UTF-16 units, decoded with U+FFFD for unpaired surrogates, every U+0000
// at the end removed. Absent when the value is missing or its length is 0;
// present and empty when the length is 1.
[[nodiscard]] std::optional<std::string> query_version_string(std::span<const std::uint8_t> block,
                                                              std::uint16_t language, std::uint16_t code_page,
                                                              std::string_view name);

// The certificate test on the file's first bytes: one read of up to 4096
// bytes that must bring at least 512, "MZ", a PE header offset of at most
// 3847, the "PE\0\0" signature, and a certificate-table entry (at header
// + 152 for PE32, + 168 for PE32+) with a non-zero offset and size.
[[nodiscard]] bool has_certificate_table(const platform::winside::RandomAccessFile& file);

}  // namespace quorlane::detection::providers
