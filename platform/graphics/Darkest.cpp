#include "platform/graphics/Darkest.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#define BMPFX_DARKEST_SSE2 1
#if defined(__GNUC__) || defined(__clang__)
#include <tmmintrin.h>
#define BMPFX_DARKEST_SSSE3 1
#endif
#endif

namespace {
#if defined(BMPFX_DARKEST_SSSE3)
// Sixteen pixels (48 bytes) a step; returns how many pixels it did.
// min(p[j], p[j+1], p[j+2]) at byte j of a block is the darkest channel of the
// pixel starting there; blocks at bytes 0, 18 and 30 hold pixels 0-5, 6-11
// and 10-15 without reading past the 48 bytes, and a shuffle puts each in its
// place.
__attribute__((target("ssse3"))) std::size_t DarkestOf24Blocks(const std::uint8_t* src, std::size_t count,
                                                                 std::uint8_t* out) {
  auto load = [](const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  auto smallest = [&](const std::uint8_t* p) { return _mm_min_epu8(load(p), _mm_min_epu8(load(p + 1), load(p + 2))); };
  const __m128i first = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i second = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1);
  const __m128i third = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15);
  std::size_t x = 0;
  for (; x + 16 <= count; x += 16) {
    const std::uint8_t* p = src + 3 * x;
    const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(smallest(p), first), _mm_shuffle_epi8(smallest(p + 18), second)),
                                   _mm_shuffle_epi8(smallest(p + 30), third));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), v);
  }
  return x;
}

bool HaveSsse3() {
#if defined(__SSSE3__)
  return true;
#else
  static const bool have = __builtin_cpu_supports("ssse3") != 0;
  return have;
#endif
}
#endif
}  // namespace

void DarkestOf24(const std::uint8_t* row, std::size_t width, std::uint8_t* out) {
  std::size_t x = 0;
#if defined(BMPFX_DARKEST_SSSE3)
  if (HaveSsse3()) x = DarkestOf24Blocks(row, width, out);
#endif
  for (row += 3 * x; x < width; ++x, row += 3) out[x] = std::min({row[0], row[1], row[2]});
}

void DarkestOf32(const std::uint8_t* row, std::size_t width, std::uint8_t* out) {
  std::size_t x = 0;
#if defined(BMPFX_DARKEST_SSE2)
  // Sixteen pixels a round: in each 32-bit lane the minimum of the lane and
  // itself shifted down by one and two bytes leaves min(B, G, R) in the low
  // byte, which the two packs gather.
  const __m128i low = _mm_set1_epi32(0xFF);
  const auto darkest = [&](const std::uint8_t* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm_and_si128(_mm_min_epu8(v, _mm_min_epu8(_mm_srli_epi32(v, 8), _mm_srli_epi32(v, 16))), low);
  };
  for (; x + 16 <= width; x += 16) {
    const std::uint8_t* p = row + 4 * x;
    const __m128i a = _mm_packs_epi32(darkest(p), darkest(p + 16));
    const __m128i b = _mm_packs_epi32(darkest(p + 32), darkest(p + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(a, b));
  }
#endif
  for (row += 4 * x; x < width; ++x, row += 4) out[x] = std::min({row[0], row[1], row[2]});
}
