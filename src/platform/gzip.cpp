/*
 * Unpacks gzip data held in memory into one string, bounded by the caller's limit. gunzip() feeds
 * the input to an Inflater, collects the output through a fixed 64 KiB chunk and goes on until
 * zlib reports the end of a member with no input left. The Inflater owns the zlib state, so each
 * early return frees it.
 */
#include "platform/gzip.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

namespace quorlane::platform {

namespace {

// gzip framing only (no zlib or raw deflate data), the largest window.
constexpr int kGzipWindowBits = 15 + 16;

// One inflate stream, ended whatever happens.
class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&stream_, kGzipWindowBits) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&stream_);
  }
  // zlib's state points back to its z_stream, and a copy would also end the same state twice.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  z_stream& stream() { return stream_; }
  [[nodiscard]] std::string message(int code) const {
    return stream_.msg != nullptr ? std::string(stream_.msg) : fmt::format("zlib error {}", code);
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

}  // namespace

Result<std::string> gunzip(std::string_view packed, std::uint64_t limit) {
  if (packed.empty()) return std::unexpected(std::string("gzip: no data"));
  Inflater inflater;
  if (!inflater.ok()) return std::unexpected(std::string("gzip: zlib could not start"));
  z_stream& stream = inflater.stream();
  std::string out;
  std::array<unsigned char, 64 * 1024> chunk{};
  const auto* next = reinterpret_cast<const unsigned char*>(packed.data());
  std::size_t left = packed.size();
  while (true) {
    if (stream.avail_in == 0 && left > 0) {
      // avail_in is a uInt, so input longer than that type can count goes in over several rounds.
      const std::size_t take = std::min<std::size_t>(left, std::numeric_limits<uInt>::max());
      stream.next_in = const_cast<unsigned char*>(next);
      stream.avail_in = static_cast<uInt>(take);
      next += take;
      left -= take;
    }
    stream.next_out = chunk.data();
    stream.avail_out = static_cast<uInt>(chunk.size());
    const int code = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = chunk.size() - stream.avail_out;
    // Checked before the append, and by subtraction so that no sum can overflow: with a limit of
    // 100 and 90 bytes in out, 10 are left and a produced 20 fails.
    if (produced > limit - std::min<std::uint64_t>(limit, out.size()))
      return std::unexpected(fmt::format("gzip: unpacks to more than {} bytes", limit));
    out.append(reinterpret_cast<const char*>(chunk.data()), produced);
    if (code == Z_STREAM_END) {
      // Another member may follow, as gzip allows.
      if (stream.avail_in == 0 && left == 0) return out;
      // The reset keeps next_in and avail_in, so the next member is read right behind the last
      // one. Trailing bytes that are not gzip therefore make the whole call fail.
      if (inflateReset(&stream) != Z_OK) return std::unexpected(std::string("gzip: zlib could not go on"));
      continue;
    }
    // No progress with no input left means a cut-off member. Z_OK with no input left goes round
    // again instead, as output may still be pending inside zlib.
    if (code == Z_BUF_ERROR && stream.avail_in == 0 && left == 0)
      return std::unexpected(std::string("gzip: the data ends early"));
    if (code != Z_OK && code != Z_BUF_ERROR) return std::unexpected("gzip: " + inflater.message(code));
  }
}

}  // namespace quorlane::platform
