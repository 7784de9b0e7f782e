/*
 * Reads an executable's version texts and tests its header for a certificate table.
 * read_exe_version_info opens the file, loads the version resource, picks one translation and asks
 * query_version_string for each text under it. It then passes the same open file to
 * has_certificate_table. A file without a version resource gives no record, and its header is then
 * not looked at.
 */
#include "detection/scan/exe_version.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "detection/scan/text.hpp"
#include "platform/winside/byte_order.hpp"
#include "platform/winside/pe_version.hpp"

namespace quorlane::detection::providers {

namespace winside = platform::winside;
using winside::read_u16_le;
using winside::read_u32_le;

namespace {

constexpr std::uint16_t default_language = 0x0409;
constexpr std::uint16_t default_code_page = 0x04B0;
constexpr std::size_t head_size = 4096;
constexpr std::size_t min_head = 512;
// The farthest read ends at header + 176, so at this limit it ends at byte 4023, inside the
// 4096-byte buffer.
constexpr std::uint32_t max_header_offset = 3847;

}  // namespace

std::optional<std::string> query_version_string(std::span<const std::uint8_t> block, std::uint16_t language,
                                                std::uint16_t code_page, std::string_view name) {
  // For 0x0409 and 0x04B0 the path is "\StringFileInfo\040904b0\ProductName".
  const std::string sub_block = fmt::format("\\StringFileInfo\\{:04x}{:04x}\\{}", language, code_page, name);
  const auto value = winside::query_version_value(block, utf16_from_utf8(sub_block));
  if (!value || value->length == 0) return std::nullopt;
  // The length counts the terminating NUL; a length beyond the value's node
  // is cut at the node's end.
  const std::size_t count = std::min<std::size_t>(value->length - 1, value->data.size() / 2);
  const std::vector<char16_t> units = utf16_units_from_bytes(value->data.subspan(0, count * 2));
  std::string text;
  push_utf16_lossy(units, text);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

bool has_certificate_table(const winside::RandomAccessFile& file) {
  // The zero fill matters after a short read: fields past the bytes read count as zero and fail
  // the tests below.
  std::array<std::uint8_t, head_size> head{};
  const auto got = file.read_at(0, head);
  if (!got || *got < min_head) return false;
  const std::span<const std::uint8_t> bytes(head);
  if (read_u16_le(bytes, 0) != 0x5A4D) return false;
  const std::uint32_t header = read_u32_le(bytes, 0x3C);
  if (header > max_header_offset) return false;
  if (read_u32_le(bytes, header) != 0x00004550) return false;
  const bool pe32_plus = read_u16_le(bytes, header + 24) == 0x20B;
  // The optional header starts at header + 24, its directories 96 (PE32) or 112 (PE32+) bytes
  // later, and the certificate entry is the fifth of 8 bytes each: 24 + 112 + 32 = 168.
  const std::size_t entry = header + (pe32_plus ? 168 : 152);
  return read_u32_le(bytes, entry) != 0 && read_u32_le(bytes, entry + 4) != 0;
}

std::optional<ExeVersionInfo> read_exe_version_info(const winside::FileSystem& files, std::string_view path) {
  const auto file = files.open_file(path);
  if (!file) return std::nullopt;
  auto block = winside::read_version_resource(**file);
  if (!block || block->empty()) return std::nullopt;

  std::uint16_t language = default_language;
  std::uint16_t code_page = default_code_page;
  if (const auto table = winside::query_version_value(*block, u"\\VarFileInfo\\Translation");
      table && table->length >= 4 && table->data.size() >= 4) {
    // Each translation is a language followed by its code page, two bytes each; later pairs are
    // ignored.
    language = read_u16_le(table->data, 0);
    code_page = read_u16_le(table->data, 2);
  }
  ExeVersionInfo info;
  info.product_name = query_version_string(*block, language, code_page, "ProductName");
  info.file_description = query_version_string(*block, language, code_page, "FileDescription");
  info.company_name = query_version_string(*block, language, code_page, "CompanyName");
  info.file_version = query_version_string(*block, language, code_page, "FileVersion");
  // The texts are copies by now, so the resource bytes can go before the header buffer is read.
  block->clear();
  block->shrink_to_fit();
  info.is_signed = has_certificate_table(**file);
  return info;
}

}  // namespace quorlane::detection::providers
