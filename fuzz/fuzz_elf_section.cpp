// The reader of the version section of the program's ELF file. Besides
// crashes, leaks and undefined behaviour it checks that what it reads from
// a file with the input's bytes is what a plain reading of the same bytes
// in memory gives: the section named ".quorlane.version" up to its first
// NUL, nothing when a header, the name table or the section lies outside
// the file or is larger than the reader takes.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/install_diagnostics.hpp"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

std::uint64_t field(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t i = size; i-- > 0;) v = (v << 8) | bytes[at + i];
  return v;
}

// The `count` bytes at `offset`, when the file holds them all.
std::optional<std::span<const std::uint8_t>> bytes_at(std::span<const std::uint8_t> file,
                                                      std::uint64_t offset, std::uint64_t count) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  if (count == 0) return std::span<const std::uint8_t>();
  if (offset > file.size() || file.size() - offset < count) return std::nullopt;
  return file.subspan(offset, count);
}

std::optional<std::string> plain_section(std::span<const std::uint8_t> file, std::string_view name) {
  if (file.size() < 52) return std::nullopt;
  std::array<std::uint8_t, 64> header{};
  std::memcpy(header.data(), file.data(), std::min<std::size_t>(file.size(), header.size()));
  if (std::memcmp(header.data(),
                  "\x7f"
                  "ELF",
                  4) != 0 ||
      header[5] != 1)
    return std::nullopt;
  const bool wide = header[4] == 2;
  if (!wide && header[4] != 1) return std::nullopt;
  const std::uint64_t shoff = wide ? field(header, 0x28, 8) : field(header, 0x20, 4);
  const std::uint64_t shentsize = field(header, wide ? 0x3a : 0x2e, 2);
  const std::uint64_t shnum = field(header, wide ? 0x3c : 0x30, 2);
  const std::uint64_t shstrndx = field(header, wide ? 0x3e : 0x32, 2);
  if (shoff == 0 || shnum == 0 || shnum > 4096 || shstrndx >= shnum || shentsize < (wide ? 64u : 40u)) {
    return std::nullopt;
  }
  struct Section {
    std::uint64_t name, offset, size;
  };
  auto section = [&](std::uint64_t index) -> std::optional<Section> {
    const auto raw = bytes_at(file, shoff + index * shentsize, wide ? 64 : 40);
    if (!raw) return std::nullopt;
    return Section{field(*raw, 0, 4), wide ? field(*raw, 0x18, 8) : field(*raw, 0x10, 4),
                   wide ? field(*raw, 0x20, 8) : field(*raw, 0x14, 4)};
  };
  const auto strings = section(shstrndx);
  if (!strings || strings->size > (1u << 20)) return std::nullopt;
  const auto table = bytes_at(file, strings->offset, strings->size);
  if (!table) return std::nullopt;
  const std::string names(table->begin(), table->end());
  for (std::uint64_t i = 0; i < shnum; ++i) {
    const auto s = section(i);
    if (!s || s->name >= names.size()) continue;
    if (std::string_view(names.c_str() + s->name) != name) continue;
    if (s->size > 4096) return std::nullopt;
    const auto content = bytes_at(file, s->offset, s->size);
    if (!content) return std::nullopt;
    return std::string(content->begin(), content->end());
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("fuzz_elf_section", 0);
  check(fd >= 0);
  check(::ftruncate(fd, 0) == 0);
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::pwrite(fd, data + written, size - written, static_cast<off_t>(written));
    check(n > 0);
    written += static_cast<std::size_t>(n);
  }
  const auto versions = quorlane::desktop::read_file_versions("/proc/self/fd/" + std::to_string(fd));

  std::optional<std::string> expected;
  if (const auto content = plain_section({data, size}, ".quorlane.version")) {
    const std::string text(content->c_str());  // up to the first NUL
    if (!text.empty()) expected = text;
  }
  check(versions.product == expected && versions.file == expected);
  return 0;
}
