/*
 * Renders a stretch of one turned row, four pixels per pass. Fixed-point positions in 64-bit lanes
 * are shifted down to whole source columns and rows, turned into byte offsets from low, gathered
 * and stored. It returns how many pixels it finished, a multiple of four. The caller has to render
 * the rest afterwards, since the last store into a 24-bit row also writes zeros over the start of
 * that rest.
 */
#include "imaging/RotateGather.h"

#include <immintrin.h>

#include "imaging/RotateRows.h"

namespace imaging::rotation {

// The positions as four 64-bit lanes, one gather of four 32-bit words,
// packed to the target's pixel size and stored as one 16-byte block. The
// lines past the first and third pixel are fetched (two of the four
// suffice: they lie on both source rows the four touch).
template <int SB, int DB>
[[gnu::target("avx2"), gnu::noinline]] int RenderSegmentAvx2(std::uint8_t* o, const std::uint8_t* low,
                                                            std::uint64_t lowPitch, std::uint64_t flip,
                                                            std::uint64_t mx, std::uint64_t dmx, int sx,
                                                            std::uint64_t my, std::uint64_t dmy, int sy, int n,
                                                            std::ptrdiff_t ahead) {
  // A 24-bit store writes 16 bytes for 12 bytes of pixels, so its last 4 bytes fall on the next
  // two pixels, which must exist in the segment.
  constexpr int kReach = DB == 3 ? 2 : 0;
  if (low == nullptr || n < 4 + kReach) return 0;
  // Lane sums wrap modulo 2^64, so a negative step given as its two's complement counts down
  // correctly.
  __m256i vx = _mm256_set_epi64x(static_cast<long long>(mx + 3 * dmx), static_cast<long long>(mx + 2 * dmx),
                                 static_cast<long long>(mx + dmx), static_cast<long long>(mx));
  __m256i vy = _mm256_set_epi64x(static_cast<long long>(my + 3 * dmy), static_cast<long long>(my + 2 * dmy),
                                 static_cast<long long>(my + dmy), static_cast<long long>(my));
  const __m256i stepX = _mm256_set1_epi64x(static_cast<long long>(4 * dmx));
  const __m256i stepY = _mm256_set1_epi64x(static_cast<long long>(4 * dmy));
  const __m128i shiftX = _mm_cvtsi32_si128(sx), shiftY = _mm_cvtsi32_si128(sy);
  // y' = flip − y as (y XOR m) − m + flip with m all ones, or y itself.
  const __m256i negate = _mm256_set1_epi64x(flip != 0 ? -1 : 0);
  const __m256i top = _mm256_set1_epi64x(static_cast<long long>(flip));
  const __m256i pitch = _mm256_set1_epi64x(static_cast<long long>(lowPitch));
  const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m128i colour = _mm_set1_epi32(0x00FFFFFF);
  int i = 0;
  // For n = 10 and a 24-bit target, passes run at i = 0 and 4 and 8 is returned; the second store
  // covers bytes 12 to 27 of the segment's 30.
  for (; i + 4 + kReach <= n; i += 4) {
    const __m256i x = _mm256_srl_epi64(vx, shiftX);
    __m256i y = _mm256_srl_epi64(vy, shiftY);
    // With flip = 9 and y = 2, the XOR gives −3, subtracting −1 gives −2, and adding 9 gives row
    // 7.
    y = _mm256_add_epi64(_mm256_sub_epi64(_mm256_xor_si256(y, negate), negate), top);
    const __m256i column = SB == 3 ? _mm256_add_epi64(x, _mm256_add_epi64(x, x)) : _mm256_slli_epi64(x, 2);
    // The multiply reads only the low 32 bits of each lane, so y and lowPitch must fit there; the
    // product has 64.
    const __m256i offset = _mm256_add_epi64(_mm256_mul_epu32(y, pitch), column);
    // Four bytes are read per pixel even from a 24-bit source, so the byte after a pixel must be
    // readable; the pack or the mask drops it.
    __m128i pixels = _mm256_i64gather_epi32(reinterpret_cast<const int*>(low), offset, 1);
    PrefetchAt(low, _mm256_extract_epi64(offset, 0) + ahead);
    PrefetchAt(low, _mm256_extract_epi64(offset, 2) + ahead);
    if constexpr (DB == 3) {
      pixels = _mm_shuffle_epi8(pixels, pack);
    } else {
      pixels = _mm_and_si128(pixels, colour);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + DB * i), pixels);
    vx = _mm256_add_epi64(vx, stepX);
    vy = _mm256_add_epi64(vy, stepY);
  }
  return i;
}

// The template's body is visible only here, so each pairing of pixel sizes a caller uses needs its
// instantiation below.
template int RenderSegmentAvx2<3, 3>(std::uint8_t*, const std::uint8_t*, std::uint64_t, std::uint64_t,
                                     std::uint64_t, std::uint64_t, int, std::uint64_t, std::uint64_t, int, int,
                                     std::ptrdiff_t);
template int RenderSegmentAvx2<3, 4>(std::uint8_t*, const std::uint8_t*, std::uint64_t, std::uint64_t,
                                     std::uint64_t, std::uint64_t, int, std::uint64_t, std::uint64_t, int, int,
                                     std::ptrdiff_t);
template int RenderSegmentAvx2<4, 3>(std::uint8_t*, const std::uint8_t*, std::uint64_t, std::uint64_t,
                                     std::uint64_t, std::uint64_t, int, std::uint64_t, std::uint64_t, int, int,
                                     std::ptrdiff_t);
template int RenderSegmentAvx2<4, 4>(std::uint8_t*, const std::uint8_t*, std::uint64_t, std::uint64_t,
                                     std::uint64_t, std::uint64_t, int, std::uint64_t, std::uint64_t, int, int,
                                     std::ptrdiff_t);

}  // namespace imaging::rotation
