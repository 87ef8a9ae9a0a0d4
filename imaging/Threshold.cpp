#include "imaging/Threshold.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "imaging/CpuFeatures.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#if defined(__GNUC__) || defined(__clang__)
#include <tmmintrin.h>
#define BMPFX_THRESHOLD_SSSE3 1
#endif
#endif

// The result is computed row by row straight into the one-bit rows, because
// that streams through both pictures once; walking column by column would
// touch every source row once per column. The column sweep survives only in
// the progress calls, made afterwards in the same order: nothing can fail once
// the sweep has started, so the caller cannot tell the difference.
//
// One-bit rows hold the leftmost pixel in the highest bit of each byte.
//
// Each vector loop is kept because it pays on a 24-megapixel picture of its
// form (bench/threshold_kernel, processor time, medians): 24-bit 5 ms against
// 15-23 ms for the scalar loop alone, 32-bit 5 against 23, 16-bit 5 against
// 25-33, 8-bit 2.5 against 7-10 (with the vector loops switched off); decoding
// the rows instead takes 95-470 ms.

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
  int x = first;
  for (; x + 8 <= count; x += 8) {
    unsigned byte = 0;
    for (int i = 0; i < 8; ++i) byte = (byte << 1) | static_cast<unsigned>(bitOf(x + i));
    out[x >> 3] = static_cast<std::uint8_t>(byte);
  }
  if (x < count) {
    unsigned byte = 0;
    for (int i = x; i < count; ++i) byte |= static_cast<unsigned>(bitOf(i)) << (7 - (i - x));
    out[x >> 3] = static_cast<std::uint8_t>(byte);
  }
}

#if defined(__SSE2__)
// Bytes above the threshold as 0xFF. SSE2 compares signed bytes only, so both
// sides are moved by 0x80 first (biasedThreshold is threshold ^ 0x80).
inline __m128i BrightBytes(__m128i v, __m128i biasedThreshold) {
  return _mm_cmpgt_epi8(_mm_xor_si128(v, _mm_set1_epi8(static_cast<char>(0x80))), biasedThreshold);
}

inline __m128i Load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Where the byte mask of a vector puts each of 16 pixels: the first eight in
// the first byte, pixel 0 in its highest bit.
constexpr int MaskPosition(int pixel) { return pixel < 8 ? 7 - pixel : 23 - pixel; }

// The white bits of pixels x..x+15 (x a multiple of 8), in mask order.
inline void StoreBits16(std::uint8_t* out, int x, unsigned bits) {
  out[x >> 3] = static_cast<std::uint8_t>(bits);
  out[(x >> 3) + 1] = static_cast<std::uint8_t>(bits >> 8);
}
#endif

#if defined(BMPFX_THRESHOLD_SSSE3)
// The smallest component of each pixel starting in the 16 bytes at p sits at
// the pixel's first byte of min(p[0..15], p[1..16], p[2..17]).
inline __m128i SmallestComponents(const std::uint8_t* p) {
  return _mm_min_epu8(Load(p), _mm_min_epu8(Load(p + 1), Load(p + 2)));
}

// Three blocks of smallest components, at bytes 0, 18 and 30 of 16 pixels,
// cover the pixels 0-5, 6-11 and 10-15 without reading past the 48 bytes.
constexpr int kBlockStart[3] = {0, 18, 30};

// The shuffle that moves the pixels of block b to their mask positions.
constexpr std::array<std::array<std::int8_t, 16>, 3> kBlockShuffle = [] {
  std::array<std::array<std::int8_t, 16>, 3> shuffles{};
  for (int b = 0; b < 3; ++b) {
    shuffles[b].fill(static_cast<std::int8_t>(0x80));  // 0x80: a zero byte
    for (int pixel = 0; pixel < 16; ++pixel) {
      const int offset = 3 * pixel - kBlockStart[b];
      if (offset >= 0 && offset < 16) shuffles[b][MaskPosition(pixel)] = static_cast<std::int8_t>(offset);
    }
  }
  return shuffles;
}();

// B, G, R rows, sixteen pixels per step. Returns how many pixels it did.
__attribute__((target("ssse3"))) int ThresholdRgb24Blocks(const std::uint8_t* src, int count, std::uint8_t* out,
                                                            int threshold) {
  const __m128i t = _mm_set1_epi8(static_cast<char>(threshold ^ 0x80));
  const __m128i shuffle0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kBlockShuffle[0].data()));
  const __m128i shuffle1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kBlockShuffle[1].data()));
  const __m128i shuffle2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kBlockShuffle[2].data()));
  int x = 0;
  for (; x + 16 <= count; x += 16) {
    const std::uint8_t* p = src + 3 * static_cast<std::size_t>(x);
    const __m128i smallest =
        _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(SmallestComponents(p + kBlockStart[0]), shuffle0),
                                  _mm_shuffle_epi8(SmallestComponents(p + kBlockStart[1]), shuffle1)),
                     _mm_shuffle_epi8(SmallestComponents(p + kBlockStart[2]), shuffle2));
    const auto bits = static_cast<unsigned>(_mm_movemask_epi8(BrightBytes(smallest, t)));
    StoreBits16(out, x, bits);
  }
  return x;
}

// Table indices, sixteen per step. The white bits of all 256 indices are a
// 16 x 16 bit table: the low four bits of an index pick a column byte by
// shuffle (one byte for rows 0-7, one for rows 8-15), the high four bits pick
// the bit in it.
__attribute__((target("ssse3"))) int ThresholdIndex8Blocks(const std::uint8_t* src, int count, std::uint8_t* out,
                                                             const std::array<std::uint8_t, 256>& whiteOfIndex) {
  alignas(16) std::array<std::uint8_t, 16> rowsLow{}, rowsHigh{};
  for (int low = 0; low < 16; ++low) {
    for (int row = 0; row < 8; ++row) {
      rowsLow[low] = static_cast<std::uint8_t>(rowsLow[low] | (whiteOfIndex[row * 16 + low] << row));
      rowsHigh[low] = static_cast<std::uint8_t>(rowsHigh[low] | (whiteOfIndex[(row + 8) * 16 + low] << row));
    }
  }
  const __m128i columnsLow = Load(rowsLow.data());
  const __m128i columnsHigh = Load(rowsHigh.data());
  const __m128i bitLow = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i bitHigh = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8, 16, 32, 64, -128);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  // Pixel order to mask order, as MaskPosition says.
  const __m128i toMaskOrder = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
  int x = 0;
  for (; x + 16 <= count; x += 16) {
    const __m128i index = _mm_shuffle_epi8(Load(src + x), toMaskOrder);
    const __m128i low = _mm_and_si128(index, nibble);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(index, 4), nibble);
    const __m128i hit =
        _mm_or_si128(_mm_and_si128(_mm_shuffle_epi8(columnsLow, low), _mm_shuffle_epi8(bitLow, high)),
                     _mm_and_si128(_mm_shuffle_epi8(columnsHigh, low), _mm_shuffle_epi8(bitHigh, high)));
    const auto black = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(hit, _mm_setzero_si128())));
    StoreBits16(out, x, ~black);
  }
  return x;
}
#endif

// B, G, R bytes per pixel.
void ThresholdRgb24(const std::uint8_t* src, int count, std::uint8_t* out, [[maybe_unused]] int threshold,
                    const BrightTable& bright) {
  int x = 0;
#if defined(BMPFX_THRESHOLD_SSSE3)
  if (Cpu().ssse3) x = ThresholdRgb24Blocks(src, count, out, threshold);
#endif
  PackBits(x, count, out, [&](int i) {
    const std::uint8_t* p = src + 3 * static_cast<std::size_t>(i);
    return bright[p[0]] & bright[p[1]] & bright[p[2]];
  });
}

// Four bytes per pixel, three of them the channels and the one in
// `ignoredByte` (a mask) not part of the colour.
void ThresholdBytes32(const std::uint8_t* src, int count, std::uint8_t* out, [[maybe_unused]] int threshold,
                      std::uint32_t ignoredByte, const BrightTable& bright) {
  int x = 0;
#if defined(__SSE2__)
  const __m128i t = _mm_set1_epi8(static_cast<char>(threshold ^ 0x80));
  const __m128i ignored = _mm_set1_epi32(static_cast<int>(ignoredByte));
  const __m128i allSet = _mm_set1_epi32(-1);
  // 0xFFFFFFFF for each white pixel of the four at p, the last pixel in the
  // first lane, so that the packed mask comes out in one-bit row order.
  auto whiteLanesReversed = [&](const std::uint8_t* p) {
    const __m128i white = _mm_cmpeq_epi32(_mm_or_si128(BrightBytes(Load(p), t), ignored), allSet);
    return _mm_shuffle_epi32(white, _MM_SHUFFLE(0, 1, 2, 3));
  };
  for (; x + 16 <= count; x += 16) {
    const std::uint8_t* p = src + 4 * static_cast<std::size_t>(x);
    const __m128i first = _mm_packs_epi32(whiteLanesReversed(p + 16), whiteLanesReversed(p));
    const __m128i second = _mm_packs_epi32(whiteLanesReversed(p + 48), whiteLanesReversed(p + 32));
    const auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(first, second)));
    StoreBits16(out, x, bits);
  }
#endif
  PackBits(x, count, out, [&](int i) {
    std::uint32_t p;
    std::memcpy(&p, src + 4 * static_cast<std::size_t>(i), 4);
    unsigned all = 1;
    for (int shift = 0; shift < 32; shift += 8) {
      if (((~ignoredByte) >> shift) & 0xFF) all &= bright[(p >> shift) & 0xFF];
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
  std::uint32_t used = 0;
  for (std::uint32_t m : {f.redMask, f.greenMask, f.blueMask}) {
    const bool wholeByte = m == 0xFFu || m == 0xFF00u || m == 0xFF0000u || m == 0xFF000000u;
    if (!wholeByte || (used & m) != 0) return 0;
    used |= m;
  }
  return ~used;
}

// A channel of a 16- or 32-bit pixel compared in its stored form: the picture
// shows it above the threshold exactly when (pixel & mask) >= from, since the
// shown value grows with the stored one.
struct ChannelCut {
  std::uint32_t mask = 0;
  std::uint64_t from = 0;
};

bool ContiguousMask(std::uint32_t mask) {
  if (mask == 0) return false;
  const std::uint32_t v = mask >> std::countr_zero(mask);
  return (v & (v + 1)) == 0;
}

// Finds the cut by asking the picture's own decoding about a one-pixel image,
// so that the widening of short channels is the one used everywhere else.
ChannelCut CutOf(const TBitmapFormat& format, std::uint32_t mask, int shownShift, int threshold) {
  TBitmap probe(1, 1, format);
  const int shift = std::countr_zero(mask);
  const std::size_t bytes = static_cast<std::size_t>(format.bitCount / 8);
  auto bright = [&](std::uint64_t value) {
    const auto stored = static_cast<std::uint32_t>(value << shift);
    std::memcpy(probe.ScanLine(0), &stored, bytes);
    std::uint32_t shown = 0;
    probe.DecodeRow(0, &shown);
    return static_cast<int>((shown >> shownShift) & 0xFF) > threshold;
  };
  std::uint64_t lo = 0, hi = std::uint64_t{mask >> shift} + 1;  // hi: never bright
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (bright(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return {mask, lo << shift};
}

template <int Bytes>
void ThresholdFields(const std::uint8_t* src, int first, int count, std::uint8_t* out,
                     const std::array<ChannelCut, 3>& cuts) {
  PackBits(first, count, out, [&](int i) {
    std::uint32_t p = 0;
    std::memcpy(&p, src + Bytes * static_cast<std::size_t>(i), Bytes);
    return static_cast<unsigned>((p & cuts[0].mask) >= cuts[0].from) &
           static_cast<unsigned>((p & cuts[1].mask) >= cuts[1].from) &
           static_cast<unsigned>((p & cuts[2].mask) >= cuts[2].from);
  });
}

// 16-bit pixels. Every cut lies within its mask (else no pixel is white and
// this is not called), so it fits a 16-bit lane.
void ThresholdFields16(const std::uint8_t* src, int count, std::uint8_t* out, const std::array<ChannelCut, 3>& cuts) {
  int x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i masks[3], froms[3];
  for (std::size_t c = 0; c < 3; ++c) {
    masks[c] = _mm_set1_epi16(static_cast<short>(cuts[c].mask));
    froms[c] = _mm_set1_epi16(static_cast<short>(cuts[c].from));
  }
  // 0xFFFF for each white pixel of the eight at p, the last pixel in the
  // first lane, so that the packed mask comes out in one-bit row order.
  auto whiteLanesReversed = [&](const std::uint8_t* p) {
    const __m128i v = Load(p);
    __m128i white = _mm_set1_epi16(-1);
    for (std::size_t c = 0; c < 3; ++c) {
      // from - value saturates to 0 exactly when value >= from.
      white = _mm_and_si128(white, _mm_cmpeq_epi16(_mm_subs_epu16(froms[c], _mm_and_si128(v, masks[c])), zero));
    }
    white = _mm_shufflehi_epi16(_mm_shufflelo_epi16(white, _MM_SHUFFLE(0, 1, 2, 3)), _MM_SHUFFLE(0, 1, 2, 3));
    return _mm_shuffle_epi32(white, _MM_SHUFFLE(1, 0, 3, 2));
  };
  for (; x + 16 <= count; x += 16) {
    const std::uint8_t* p = src + 2 * static_cast<std::size_t>(x);
    const auto bits =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(whiteLanesReversed(p), whiteLanesReversed(p + 16))));
    StoreBits16(out, x, bits);
  }
#endif
  ThresholdFields<2>(src, x, count, out, cuts);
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
      kind_ = Kind::AllBlack;  // no shown component exceeds 255
    } else if (f.bitCount <= 8) {
      kind_ = Kind::Indexed;
      PrepareIndexed();
    } else if (f.bitCount == 24) {
      kind_ = Kind::Rgb24;
    } else if (const std::uint32_t ignored = IgnoredByteOfByteChannels(f); ignored != 0) {
      kind_ = Kind::Bytes32;
      ignoredByte_ = ignored;
    } else if (!PrepareFields()) {
      kind_ = Kind::Decoded;
      decoded_.resize(static_cast<std::size_t>(source.Width()));
    }
  }

  // Writes the white bits of pixels 0..count-1 of source row y; the bits of
  // the last byte after them are 0.
  void Row(int y, int count, std::uint8_t* out) {
    const std::uint8_t* src = source_.ScanLine(y);
    const std::size_t bytes = static_cast<std::size_t>(count + 7) / 8;
    switch (kind_) {
      case Kind::AllWhite: std::memset(out, 0xFF, bytes); break;
      case Kind::AllBlack: std::memset(out, 0x00, bytes); break;
      case Kind::Indexed: IndexedRow(src, count, out); break;
      case Kind::Rgb24: ThresholdRgb24(src, count, out, threshold_, bright_); break;
      case Kind::Bytes32: ThresholdBytes32(src, count, out, threshold_, ignoredByte_, bright_); break;
      case Kind::Fields16: ThresholdFields16(src, count, out, cuts_); break;
      case Kind::Fields32: ThresholdFields<4>(src, 0, count, out, cuts_); break;
      case Kind::Decoded:
        source_.DecodeRow(y, decoded_.data());
        PackBits(0, count, out, [&](int i) { return IsWhite(decoded_[static_cast<std::size_t>(i)], threshold_); });
        break;
    }
    if (count % 8 != 0) out[count / 8] &= LeadingBits(count % 8);
  }

 private:
  enum class Kind { AllWhite, AllBlack, Indexed, Rgb24, Bytes32, Fields16, Fields32, Decoded };

  // A white bit per table index; indices past the table show black.
  void PrepareIndexed() {
    const auto table = source_.ColorTable();
    const std::size_t entries = std::size_t{1} << source_.BitCount();
    for (std::size_t i = 0; i < entries; ++i) whiteOfIndex_[i] = IsWhite(table[i], threshold_) ? 1 : 0;
    if (source_.BitCount() == 4) {
      for (std::size_t b = 0; b < 256; ++b) {
        nibblePairBits_[b] = static_cast<std::uint8_t>((whiteOfIndex_[b >> 4] << 1) | whiteOfIndex_[b & 0x0F]);
      }
    }
  }

  void IndexedRow(const std::uint8_t* src, int count, std::uint8_t* out) const {
    switch (source_.BitCount()) {
      case 8: {
        int x = 0;
#if defined(BMPFX_THRESHOLD_SSSE3)
        if (Cpu().ssse3) x = ThresholdIndex8Blocks(src, count, out, whiteOfIndex_);
#endif
        PackBits(x, count, out, [&](int i) { return whiteOfIndex_[src[i]]; });
        return;
      }
      case 4: {
        int x = 0;
        for (; x + 8 <= count; x += 8) {
          const std::uint8_t* s = src + x / 2;
          const auto& pair = nibblePairBits_;
          out[x >> 3] = static_cast<std::uint8_t>((pair[s[0]] << 6) | (pair[s[1]] << 4) | (pair[s[2]] << 2) | pair[s[3]]);
        }
        PackBits(x, count, out, [&](int i) {
          return whiteOfIndex_[(i & 1) ? (src[i >> 1] & 0x0F) : (src[i >> 1] >> 4)];
        });
        return;
      }
      default: {
        // Pixels and output bits line up byte for byte: each source bit is
        // replaced by the white bit of its index.
        const auto whereZero = static_cast<std::uint8_t>(whiteOfIndex_[0] ? 0xFF : 0x00);
        const auto whereOne = static_cast<std::uint8_t>(whiteOfIndex_[1] ? 0xFF : 0x00);
        const int bytes = (count + 7) / 8;
        for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>((src[i] & whereOne) | (~src[i] & whereZero));
        return;
      }
    }
  }

  // 16-bit pixels, and 32-bit ones with narrower or wider channels. False
  // for masks the cut cannot describe.
  bool PrepareFields() {
    const TBitmapFormat& f = source_.Format();
    if (f.bitCount != 16 && f.bitCount != 32) return false;
    std::array<std::uint32_t, 3> masks = {f.redMask, f.greenMask, f.blueMask};
    if (!f.bitfields) {
      if (f.bitCount != 16) return false;
      masks = {0x7C00, 0x03E0, 0x001F};  // 5-5-5
    }
    constexpr int kShownShift[3] = {16, 8, 0};  // red, green, blue in a row pixel
    for (std::size_t c = 0; c < 3; ++c) {
      if (!ContiguousMask(masks[c])) return false;
      cuts_[c] = CutOf(f, masks[c], kShownShift[c], threshold_);
    }
    const bool someChannelNeverBright =
        std::any_of(cuts_.begin(), cuts_.end(), [](const ChannelCut& cut) { return cut.from > cut.mask; });
    kind_ = someChannelNeverBright ? Kind::AllBlack : f.bitCount == 16 ? Kind::Fields16 : Kind::Fields32;
    return true;
  }

  const TBitmap& source_;
  int threshold_;
  BrightTable bright_;
  Kind kind_ = Kind::Decoded;
  std::uint32_t ignoredByte_ = 0;
  std::array<std::uint8_t, 256> whiteOfIndex_{};
  std::array<std::uint8_t, 256> nibblePairBits_{};
  std::array<ChannelCut, 3> cuts_{};
  std::vector<std::uint32_t> decoded_;
};

}  // namespace

void PrepareThresholdResult(TBitmap& result, const TBitmap& source) {
  if (source.Width() != 0) return;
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
    // Rows in the order the source stores them, so that memory is read as
    // one forward stream.
    const bool upward = !source.Format().topDown;
    for (int i = 0; i < height; ++i) {
      const int y = upward ? height - 1 - i : i;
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

TBitmap ThresholdPicture(const TBitmap& source, int threshold) {
  TBitmap reduced(source.Width(), source.Height(), TBitmapFormat::Monochrome());
  if (source.Empty()) return reduced;
  RowThresholder thresholder(source, threshold);
  const bool upward = !source.Format().topDown;
  for (int i = 0; i < source.Height(); ++i) {
    const int y = upward ? source.Height() - 1 - i : i;
    thresholder.Row(y, source.Width(), reduced.ScanLine(y));
  }
  return reduced;
}

void Effect(const TBitmap& source, TBitmap& result, int threshold, ProgressSink& progress) {
  PrepareThresholdResult(result, source);
  progress.SetMax(source.Width() - 1);
  result = ApplyThreshold(source, result, threshold, progress);
  progress.SetPosition(0);
}

}  // namespace imaging
