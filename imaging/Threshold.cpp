#include "imaging/Threshold.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The result is computed row by row straight into the one-bit rows, because
// that streams through both pictures once; walking column by column would
// touch every source row once per column. The column sweep survives only in
// the progress calls, made afterwards in the same order: nothing can fail once
// the sweep has started, so the caller cannot tell the difference.
//
// One-bit rows hold the leftmost pixel in the highest bit of each byte.

namespace imaging {
namespace {

constexpr std::uint32_t kWhiteRowPixel = 0xFFFFFF;

// The bits of a partly used last byte that belong to its first `used` pixels.
constexpr std::uint8_t LeadingBits(int used) { return static_cast<std::uint8_t>(0xFF00u >> used); }

// bright[v] is 1 when the component value v is above the threshold.
using BrightTable = std::array<std::uint8_t, 256>;

BrightTable MakeBrightTable(int threshold) {
  BrightTable bright{};
  for (int v = 0; v < 256; ++v) bright[static_cast<std::size_t>(v)] = v > threshold ? 1 : 0;
  return bright;
}

bool IsWhite(std::uint32_t rowPixel, int threshold) {
  return static_cast<int>(rowPixel & 0xFF) > threshold && static_cast<int>((rowPixel >> 8) & 0xFF) > threshold &&
         static_cast<int>((rowPixel >> 16) & 0xFF) > threshold;
}

// Packs pixels first..count-1 from a per-pixel 0/1 function, eight to a byte.
// `first` is a multiple of 8.
template <typename BitOf>
void PackBits(int first, int count, std::uint8_t* out, BitOf bitOf) {
  for (int x = first; x < count; x += 8) {
    const int end = std::min(count, x + 8);
    unsigned byte = 0;
    for (int i = x; i < end; ++i) byte |= static_cast<unsigned>(bitOf(i)) << (7 - (i - x));
    out[x >> 3] = static_cast<std::uint8_t>(byte);
  }
}

#if defined(__SSE2__)
// For the 24-bit rows: twelve "component is bright" bits of four pixels (three
// per pixel, first pixel lowest) -> the four pixels' white bits, first pixel in
// the highest of the nibble.
constexpr std::array<std::uint8_t, 4096> kNibbleOfBrightComponents = [] {
  std::array<std::uint8_t, 4096> table{};
  for (unsigned v = 0; v < 4096; ++v) {
    unsigned nibble = 0;
    for (unsigned pixel = 0; pixel < 4; ++pixel) {
      if (((v >> (3 * pixel)) & 7u) == 7u) nibble |= 8u >> pixel;
    }
    table[v] = static_cast<std::uint8_t>(nibble);
  }
  return table;
}();

// Reverses the bit order of a byte: vector masks give the first pixel in the
// lowest bit.
constexpr std::array<std::uint8_t, 256> kReversedBits = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    unsigned r = 0;
    for (unsigned bit = 0; bit < 8; ++bit) r |= ((v >> bit) & 1u) << (7 - bit);
    table[v] = static_cast<std::uint8_t>(r);
  }
  return table;
}();

// Bytes above the threshold as 0xFF. SSE2 compares signed bytes only, so both
// sides are moved by 0x80 first.
inline __m128i BrightBytes(__m128i v, __m128i biasedThreshold) {
  return _mm_cmpgt_epi8(_mm_xor_si128(v, _mm_set1_epi8(static_cast<char>(0x80))), biasedThreshold);
}
#endif

// B, G, R bytes per pixel.
void ThresholdRgb24(const std::uint8_t* src, int count, std::uint8_t* out, int threshold, const BrightTable& bright) {
  int x = 0;
#if defined(__SSE2__)
  const __m128i t = _mm_set1_epi8(static_cast<char>(threshold ^ 0x80));
  for (; x + 16 <= count; x += 16) {
    const std::uint8_t* p = src + 3 * static_cast<std::size_t>(x);
    const auto a = static_cast<std::uint64_t>(
        _mm_movemask_epi8(BrightBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), t)));
    const auto b = static_cast<std::uint64_t>(
        _mm_movemask_epi8(BrightBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), t)));
    const auto c = static_cast<std::uint64_t>(
        _mm_movemask_epi8(BrightBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), t)));
    const std::uint64_t m = a | (b << 16) | (c << 32);
    const auto& nib = kNibbleOfBrightComponents;
    out[x >> 3] = static_cast<std::uint8_t>((nib[m & 0xFFF] << 4) | nib[(m >> 12) & 0xFFF]);
    out[(x >> 3) + 1] = static_cast<std::uint8_t>((nib[(m >> 24) & 0xFFF] << 4) | nib[(m >> 36) & 0xFFF]);
  }
#endif
  PackBits(x, count, out, [&](int i) {
    const std::uint8_t* p = src + 3 * static_cast<std::size_t>(i);
    return bright[p[0]] & bright[p[1]] & bright[p[2]];
  });
}

// Four bytes per pixel, three of them the channels and the one in
// `ignoredByte` (a mask) not part of the colour.
void ThresholdBytes32(const std::uint8_t* src, int count, std::uint8_t* out, int threshold,
                      std::uint32_t ignoredByte, const BrightTable& bright) {
  int x = 0;
#if defined(__SSE2__)
  const __m128i t = _mm_set1_epi8(static_cast<char>(threshold ^ 0x80));
  const __m128i ignored = _mm_set1_epi32(static_cast<int>(ignoredByte));
  const __m128i allSet = _mm_set1_epi32(-1);
  auto whiteLanes = [&](const std::uint8_t* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm_cmpeq_epi32(_mm_or_si128(BrightBytes(v, t), ignored), allSet);
  };
  for (; x + 16 <= count; x += 16) {
    const std::uint8_t* p = src + 4 * static_cast<std::size_t>(x);
    const __m128i lo = _mm_packs_epi32(whiteLanes(p), whiteLanes(p + 16));
    const __m128i hi = _mm_packs_epi32(whiteLanes(p + 32), whiteLanes(p + 48));
    const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(lo, hi)));
    out[x >> 3] = kReversedBits[m & 0xFF];
    out[(x >> 3) + 1] = kReversedBits[m >> 8];
  }
#endif
  const std::uint32_t channels = ~ignoredByte;
  PackBits(x, count, out, [&](int i) {
    std::uint32_t p;
    std::memcpy(&p, src + 4 * static_cast<std::size_t>(i), 4);
    unsigned all = 1;
    for (int shift = 0; shift < 32; shift += 8) {
      if ((channels >> shift) & 0xFF) all &= bright[(p >> shift) & 0xFF];
    }
    return all;
  });
}

// The byte of a 32-bit pixel that holds no channel when each channel is a
// whole byte (plain B, G, R, X rows, or bit fields that amount to the same),
// else 0.
std::uint32_t IgnoredByteOfByteChannels(const TBitmapFormat& f) {
  if (f.bitCount != 32) return 0;
  if (!f.bitfields) return 0xFF000000u;
  const std::uint32_t masks[] = {f.redMask, f.greenMask, f.blueMask};
  std::uint32_t used = 0;
  for (std::uint32_t m : masks) {
    const bool wholeByte = m == 0xFFu || m == 0xFF00u || m == 0xFF0000u || m == 0xFF000000u;
    if (!wholeByte || (used & m) != 0) return 0;
    used |= m;
  }
  return ~used;
}

// Indexed rows through a white bit per table index.
void ThresholdIndexed(const std::uint8_t* src, int count, int bitCount, std::uint8_t* out,
                      const std::vector<std::uint8_t>& whiteOfIndex) {
  switch (bitCount) {
    case 8:
      PackBits(0, count, out, [&](int i) { return whiteOfIndex[src[i]]; });
      return;
    case 4:
      PackBits(0, count, out, [&](int i) {
        const unsigned index = (i & 1) ? (src[i >> 1] & 0x0F) : (src[i >> 1] >> 4);
        return whiteOfIndex[index];
      });
      return;
    default: {
      // Pixels and output bits line up byte for byte: each source bit is
      // replaced by the white bit of its index.
      const auto zeroWhite = static_cast<std::uint8_t>(whiteOfIndex[0] ? 0xFF : 0x00);
      const auto oneWhite = static_cast<std::uint8_t>(whiteOfIndex[1] ? 0xFF : 0x00);
      const int bytes = (count + 7) / 8;
      for (int i = 0; i < bytes; ++i) {
        out[i] = static_cast<std::uint8_t>((src[i] & oneWhite) | (~src[i] & zeroWhite));
      }
      return;
    }
  }
}

// How the covered part of one row is computed, chosen once per source.
class RowThresholder {
 public:
  RowThresholder(const TBitmap& source, int threshold)
      : source_(source), threshold_(std::clamp(threshold, -1, 255)), bright_(MakeBrightTable(threshold_)) {
    const TBitmapFormat& f = source.Format();
    if (threshold_ < 0) {
      kind_ = Kind::AllWhite;
    } else if (threshold_ >= 255) {
      kind_ = Kind::AllBlack;
    } else if (f.bitCount <= 8) {
      kind_ = Kind::Indexed;
      const auto table = source.ColorTable();
      whiteOfIndex_.assign(std::size_t{1} << f.bitCount, 0);
      for (std::size_t i = 0; i < whiteOfIndex_.size(); ++i) whiteOfIndex_[i] = IsWhite(table[i], threshold_);
    } else if (f.bitCount == 24) {
      kind_ = Kind::Rgb24;
    } else if (const std::uint32_t ignored = IgnoredByteOfByteChannels(f); ignored != 0) {
      kind_ = Kind::Bytes32;
      ignoredByte_ = ignored;
    } else {
      kind_ = Kind::Decoded;
      decoded_.resize(static_cast<std::size_t>(source.Width()));
    }
  }

  // Writes the white bits of pixels 0..count-1 of source row y; the bits of
  // the last byte after them are 0.
  void Row(int y, int count, std::uint8_t* out) {
    const std::uint8_t* src = source_.ScanLine(y);
    switch (kind_) {
      case Kind::AllWhite: std::memset(out, 0xFF, static_cast<std::size_t>(count + 7) / 8); break;
      case Kind::AllBlack: std::memset(out, 0x00, static_cast<std::size_t>(count + 7) / 8); break;
      case Kind::Indexed: ThresholdIndexed(src, count, source_.BitCount(), out, whiteOfIndex_); break;
      case Kind::Rgb24: ThresholdRgb24(src, count, out, threshold_, bright_); break;
      case Kind::Bytes32: ThresholdBytes32(src, count, out, threshold_, ignoredByte_, bright_); break;
      case Kind::Decoded:
        source_.DecodeRow(y, decoded_.data());
        PackBits(0, count, out, [&](int i) { return IsWhite(decoded_[static_cast<std::size_t>(i)], threshold_); });
        break;
    }
    if (count % 8 != 0) out[count / 8] &= LeadingBits(count % 8);
  }

 private:
  enum class Kind { AllWhite, AllBlack, Indexed, Rgb24, Bytes32, Decoded };
  const TBitmap& source_;
  int threshold_;
  BrightTable bright_;
  Kind kind_ = Kind::Decoded;
  std::uint32_t ignoredByte_ = 0;
  std::vector<std::uint8_t> whiteOfIndex_;
  std::vector<std::uint32_t> decoded_;
};

}  // namespace

void PrepareThresholdResult(TBitmap& result) {
  if (result.Monochrome()) result.SetMonochrome(false);
  // White written into a colour table would become its nearest entry, and
  // only exactly white survives the reduction to one bit.
  if (result.BitCount() <= 8) result.SetPixelFormat(TPixelFormat::pf24bit);
}

TBitmap ApplyThreshold(const TBitmap& source, const TBitmap& result, int threshold, ProgressSink& progress) {
  const int width = result.Width();
  const int height = result.Height();
  TBitmap reduced(width, height, TBitmapFormat::Monochrome());

  // The part of the result the source covers is computed from the source
  // alone; the rest keeps its colour and goes through the reduction.
  const int coveredWidth = std::min(source.Width(), width);
  const int coveredHeight = std::min(source.Height(), height);
  if (width > 0 && height > 0) {
    RowThresholder thresholder(source, threshold);
    std::vector<std::uint32_t> kept;
    if (coveredWidth < width || coveredHeight < height) kept.resize(static_cast<std::size_t>(width));
    for (int y = 0; y < height; ++y) {
      std::uint8_t* out = reduced.ScanLine(y);
      const int covered = y < coveredHeight ? coveredWidth : 0;
      if (covered > 0) thresholder.Row(y, covered, out);
      if (covered < width) {
        result.DecodeRow(y, kept.data());
        for (int x = covered; x < width; ++x) {
          if ((kept[static_cast<std::size_t>(x)] & kWhiteRowPixel) == kWhiteRowPixel) {
            out[x >> 3] |= static_cast<std::uint8_t>(0x80u >> (x & 7));
          }
        }
      }
    }
  }

  for (int x = 0; x < source.Width(); ++x) progress.SetPosition(x);
  return reduced;
}

}  // namespace imaging
