#pragma once
// Block scanning of JSON string bodies: the reader's hot loop.
//
//   find_string_stop(p, end, ascii)
//                               the first byte in [p, end) that ends a run
//                               of plain string bytes: a quote, a backslash
//                               or a control byte (below 0x20); `end` when
//                               there is none. `ascii` tells whether every
//                               byte before it is below 0x80 (then the run
//                               needs no UTF-8 check)
//   find_invalid_utf8(p, end)   the start of the first ill-formed UTF-8
//                               sequence in [p, end) (an overlong form, a
//                               surrogate, a value above U+10FFFF, a stray
//                               continuation byte, a sequence cut off by
//                               `end`); `end` when the whole run is well
//                               formed
//
// Both look at 16 bytes at a time with SSE2 where the target has it, else
// at 8 bytes at a time in a machine word, and byte by byte over the tail.
// They read nothing outside [p, end). Inline: the reader calls them for
// every run between escapes, which is often a few bytes long.

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorlane::wire {

namespace scan_detail {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
inline constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Unaligned loads go through memcpy, which compiles to one load.
inline std::uint64_t load_word(const char* p) noexcept {
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The high bit of each byte that equals `byte`, exact for the lowest such
// byte (a borrow can only mark bytes above a true match).
constexpr std::uint64_t bytes_equal(std::uint64_t word, unsigned char byte) noexcept {
  const std::uint64_t x = word ^ (kOnes * byte);
  return (x - kOnes) & ~x & kHighBits;
}

// The same for bytes below 0x20.
constexpr std::uint64_t bytes_below_space(std::uint64_t word) noexcept {
  return (word - kOnes * 0x20) & ~word & kHighBits;
}

constexpr bool is_stop(unsigned char c) noexcept { return c == '"' || c == '\\' || c < 0x20; }

constexpr bool in(unsigned char c, unsigned char lo, unsigned char hi) noexcept { return c >= lo && c <= hi; }

// Length of the well-formed multi-byte sequence at p (lead byte 0x80 or
// above) that ends by `end`, or 0.
inline int sequence_length(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char b0 = p[0];
  const auto left = end - p;
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && in(p[1], 0x80, 0xBF) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return in(p[1], lo, hi) && in(p[2], 0x80, 0xBF) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return in(p[1], lo, hi) && in(p[2], 0x80, 0xBF) && in(p[3], 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

}  // namespace scan_detail

inline const char* find_string_stop(const char* p, const char* end, bool& ascii) noexcept {
  using namespace scan_detail;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  __m128i high = _mm_setzero_si128();
  while (end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(block, last_control), block);
    const __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)), control);
    if (const int mask = _mm_movemask_epi8(stops); mask != 0) {
      const int at = std::countr_zero(static_cast<unsigned>(mask));
      const unsigned before = (1U << at) - 1;
      ascii = _mm_movemask_epi8(high) == 0 && (static_cast<unsigned>(_mm_movemask_epi8(block)) & before) == 0;
      return p + at;
    }
    high = _mm_or_si128(high, block);
    p += 16;
  }
  std::uint64_t high_bits = _mm_movemask_epi8(high) == 0 ? 0 : kHighBits;
#else
  std::uint64_t high_bits = 0;
#endif
  if constexpr (kLittleEndian) {
    while (end - p >= 8) {
      const std::uint64_t word = load_word(p);
      const std::uint64_t stops = bytes_equal(word, '"') | bytes_equal(word, '\\') | bytes_below_space(word);
      if (stops != 0) {
        const int at = std::countr_zero(stops) / 8;
        const std::uint64_t before = at == 0 ? 0 : ~std::uint64_t{0} >> (64 - 8 * at);
        ascii = ((high_bits | (word & before)) & kHighBits) == 0;
        return p + at;
      }
      high_bits |= word;
      p += 8;
    }
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (is_stop(c)) break;
    high_bits |= c;
  }
  ascii = (high_bits & kHighBits) == 0;
  return p;
}

inline const char* find_invalid_utf8(const char* p, const char* end) noexcept {
  using namespace scan_detail;
  while (p < end) {
    // Runs of ASCII a block at a time; stop at the first byte with its high bit.
#if defined(__SSE2__)
    if (end - p >= 16) {
      const int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      if (mask == 0) {
        p += 16;
        continue;
      }
      p += std::countr_zero(static_cast<unsigned>(mask));
    } else
#endif
        if (end - p >= 8) {
      const std::uint64_t high = load_word(p) & kHighBits;
      if (high == 0) {
        p += 8;
        continue;
      }
      if constexpr (kLittleEndian) {
        p += std::countr_zero(high) / 8;
      } else {
        while (static_cast<unsigned char>(*p) < 0x80) ++p;
      }
    } else if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const int length = sequence_length(reinterpret_cast<const unsigned char*>(p),
                                       reinterpret_cast<const unsigned char*>(end));
    if (length == 0) return p;
    p += length;
  }
  return end;
}

}  // namespace quorlane::wire
