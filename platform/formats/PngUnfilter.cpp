#include "platform/formats/PngUnfilter.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace formats {
namespace {

// Up has no chain from byte to byte: the compiler vectorises it.
void UnfilterUp(const std::uint8_t* row, const std::uint8_t* prev, std::uint8_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
}

#if defined(__SSE2__)

// Sub, Average and Paeth take the pixel to the left, so a row is a chain
// from pixel to pixel: the bytes of one pixel are worked side by side in the
// lanes of a register, a pixel a step. Eight bytes are loaded and stored
// each step; the lanes past the pixel carry the next pixel's bytes, which its
// own step writes again (hence kUnfilterSlack).
inline __m128i Load8(const std::uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void Store8(std::uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
inline __m128i Wide(__m128i v) { return _mm_unpacklo_epi8(v, _mm_setzero_si128()); }
inline __m128i Abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

template <std::size_t BPP>
void UnfilterSub(const std::uint8_t* row, std::uint8_t* out, std::size_t n) {
  __m128i a = _mm_setzero_si128();  // the pixel to the left: zero at the left edge
  for (std::size_t i = 0; i < n; i += BPP) {
    a = _mm_add_epi8(Load8(row + i), a);
    Store8(out + i, a);
  }
}

// Average and Paeth in 16-bit lanes (the sums need nine bits or a sign).
template <std::size_t BPP, bool PAETH>
void UnfilterAbove(const std::uint8_t* row, const std::uint8_t* prev, std::uint8_t* out, std::size_t n) {
  const __m128i bytes = _mm_set1_epi16(0xFF);
  __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();  // left and upper left: zero at the left edge
  for (std::size_t i = 0; i < n; i += BPP) {
    const __m128i x = Wide(Load8(row + i)), b = Wide(Load8(prev + i));
    __m128i predicted;
    if constexpr (PAETH) {
      // Whichever of left, above and upper left is nearest to left + above -
      // upper left, ties in that order.
      const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
      const __m128i pa = Abs16(bc), pb = Abs16(ac), pc = Abs16(_mm_add_epi16(bc, ac));
      const __m128i cNearer = _mm_cmpgt_epi16(pb, pc);
      const __m128i bOrC = _mm_or_si128(_mm_andnot_si128(cNearer, b), _mm_and_si128(cNearer, c));
      const __m128i notA = _mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc));
      predicted = _mm_or_si128(_mm_andnot_si128(notA, a), _mm_and_si128(notA, bOrC));
      c = b;
    } else {
      predicted = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
    }
    a = _mm_and_si128(_mm_add_epi16(x, predicted), bytes);
    Store8(out + i, _mm_packus_epi16(a, a));
  }
}

// Average and Paeth for one byte a pixel (grey, and depths below 8) in
// plain registers: the chain from pixel to pixel is then a few instructions
// long, where the lanes above take some fifteen a pixel (a 1654 x 2338 grey
// page under Paeth: about a third of the time; its --info 43 -> 29 ms). What
// does not wait for the left byte, the upper left's distance to the byte
// above, is worked out before it.
template <bool PAETH>
void UnfilterAboveBytes(const std::uint8_t* row, const std::uint8_t* prev, std::uint8_t* out, std::size_t n) {
  int a = 0, c = 0;  // left and upper left: zero at the left edge
  for (std::size_t i = 0; i < n; ++i) {
    const int b = prev[i];
    int predicted;
    if constexpr (PAETH) {
      // Whichever of left, above and upper left is nearest to left + above -
      // upper left, ties in that order.
      const int bc = b - c, pa = std::abs(bc);
      const int ac = a - c, pb = std::abs(ac), pc = std::abs(ac + bc);
      const int bOrC = pb <= pc ? b : c;
      predicted = pa <= pb && pa <= pc ? a : bOrC;
      c = b;
    } else {
      predicted = (a + b) >> 1;
    }
    a = (row[i] + predicted) & 0xFF;
    out[i] = static_cast<std::uint8_t>(a);
  }
}

template <std::size_t BPP>
void UnfilterLeft(std::uint8_t filter, const std::uint8_t* row, const std::uint8_t* prev, std::uint8_t* out,
                  std::size_t n) {
  if constexpr (BPP == 1) {
    if (filter != kPngSub) {
      filter == kPngAverage ? UnfilterAboveBytes<false>(row, prev, out, n) : UnfilterAboveBytes<true>(row, prev, out, n);
      return;
    }
  }
  if (filter == kPngSub) {
    UnfilterSub<BPP>(row, out, n);
  } else if (filter == kPngAverage) {
    UnfilterAbove<BPP, false>(row, prev, out, n);
  } else {
    UnfilterAbove<BPP, true>(row, prev, out, n);
  }
}

bool UnfilterLeft(std::uint8_t filter, const std::uint8_t* row, const std::uint8_t* prev, std::uint8_t* out,
                  std::size_t n, std::size_t bpp) {
  switch (bpp) {
    case 1: UnfilterLeft<1>(filter, row, prev, out, n); return true;
    case 2: UnfilterLeft<2>(filter, row, prev, out, n); return true;
    case 3: UnfilterLeft<3>(filter, row, prev, out, n); return true;
    case 4: UnfilterLeft<4>(filter, row, prev, out, n); return true;
    case 6: UnfilterLeft<6>(filter, row, prev, out, n); return true;
    case 8: UnfilterLeft<8>(filter, row, prev, out, n); return true;
    default: return false;
  }
}

#else

inline std::uint8_t Paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

bool UnfilterLeft(std::uint8_t filter, const std::uint8_t* row, const std::uint8_t* prev, std::uint8_t* out,
                  std::size_t n, std::size_t bpp) {
  for (std::size_t i = 0; i < n; ++i) {
    const int a = i >= bpp ? out[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
    const int p = filter == kPngSub ? a : filter == kPngAverage ? (a + b) >> 1 : Paeth(a, b, c);
    out[i] = static_cast<std::uint8_t>(row[i] + p);
  }
  return true;
}

#endif

}  // namespace

bool UnfilterRow(std::uint8_t filter, const std::uint8_t* row, const std::uint8_t* prev, std::uint8_t* out,
                 std::size_t n, std::size_t bpp) {
  switch (filter) {
    case kPngNone: std::memcpy(out, row, n); return true;
    case kPngUp: UnfilterUp(row, prev, out, n); return true;
    case kPngSub:
    case kPngAverage:
    case kPngPaeth: return UnfilterLeft(filter, row, prev, out, n, bpp);
    default: return false;
  }
}

}  // namespace formats
