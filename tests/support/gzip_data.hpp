/*
 * Compresses a whole buffer in one deflate call and throws when zlib reports a failure.
 */
#pragma once
// gzip data for tests, packed with zlib as the gzip tool packs it.

#include <zlib.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace quorlane::testing {

inline std::string gzip_data(std::string_view data) {
  z_stream stream{};
  // 15 selects the largest window, and adding 16 asks zlib for a gzip header and trailer.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // deflateBound gives the worst-case size, so one call with Z_FINISH can complete; the string is
  // cut to total_out afterwards.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int code = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (code != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace quorlane::testing
