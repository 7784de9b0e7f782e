// PE images and version blocks: the reader must take any bytes, and every
// query on the block it returns must stay inside it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <fmt/format.h>

#include "platform/winside/files.hpp"
#include "platform/winside/pe_version.hpp"
#include "platform/winside/unicode.hpp"

namespace qw = quorlane::platform::winside;

namespace {

void query_all(std::span<const std::uint8_t> block) {
  (void)qw::query_version_value(block, u"\\");
  const auto translation = qw::query_version_value(block, u"\\VarFileInfo\\Translation");
  // These stand in when the block has no translation or one shorter than four bytes, so the string
  // queries below still run.
  std::uint16_t language = 0x0409;
  std::uint16_t code_page = 0x04B0;
  if (translation && translation->data.size() >= 4) {
    // Both words are little-endian: the bytes 09 04 B0 04 give 0x0409 and 0x04B0, and so the path
    // part "040904b0".
    language = static_cast<std::uint16_t>(translation->data[0] | (translation->data[1] << 8));
    code_page = static_cast<std::uint16_t>(translation->data[2] | (translation->data[3] << 8));
  }
  for (const char* name : {"ProductName", "FileDescription", "CompanyName", "FileVersion"}) {
    const std::string path = fmt::format("\\StringFileInfo\\{:04x}{:04x}\\{}", language, code_page, name);
    const auto value = qw::query_version_value(block, qw::utf8_to_utf16(path));
    if (!value) continue;
    // The volatile sink keeps the compiler from dropping the reads, so a value that reaches
    // outside the block is really touched.
    volatile std::uint8_t sink = 0;
    for (std::uint8_t byte : value->data) sink = sink ^ byte;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const qw::MemoryFile file(bytes);
  if (auto block = qw::read_version_resource(file)) query_all(*block);
  // The raw input also serves as a block, which reaches the query code even when the bytes are no
  // PE image.
  query_all(bytes);
  return 0;
}
