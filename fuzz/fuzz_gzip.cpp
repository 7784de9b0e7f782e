// gzip reading within a cap. Besides crashes, leaks and undefined
// behaviour it checks that nothing unpacks past the cap, and that what zlib
// packs as gzip unpacks to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/gzip.hpp"
#include "support/gzip_data.hpp"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

constexpr std::uint64_t kCap = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto unpacked = quorlane::platform::gunzip(bytes, kCap)) check(unpacked->size() <= kCap);
  check(quorlane::platform::gunzip(quorlane::testing::gzip_data(bytes), size) == std::string(bytes));
  return 0;
}
