// gzip reading within a cap. Besides crashes, leaks and undefined
// behaviour it checks that nothing unpacks past the cap, and that what zlib
// packs as gzip unpacks to the same bytes.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/gzip.hpp"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

constexpr std::uint64_t kCap = 1 << 20;

std::string gzip(std::string_view data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return {};
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int code = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return code == Z_STREAM_END ? out : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto unpacked = quorlane::platform::gunzip(bytes, kCap)) check(unpacked->size() <= kCap);
  const std::string packed = gzip(bytes);
  if (!packed.empty()) check(quorlane::platform::gunzip(packed, size) == std::string(bytes));
  return 0;
}
