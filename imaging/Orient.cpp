/*
 * Builds the upright picture by walking the result's pixels in order and fetching each from the
 * stored place that the orientation maps it to. Working backwards from the result means every
 * shown pixel is written exactly once. Pixels are copied as raw samples, so palette indices and
 * packed bits pass through without any colour conversion.
 */
#include "imaging/Orient.h"

#include <cstring>
#include <utility>

namespace imaging {

namespace {

constexpr int kMirrorLeftRight = 2, kTurn180 = 3, kMirrorTopBottom = 4, kTranspose = 5, kTurnClockwise = 6,
              kTransverse = 7, kTurnAnticlockwise = 8;

// Where the stored pixel of a shown pixel is, for a stored picture w x h.
struct SourceOf {
  // The stored picture's sides, not the result's: for the four transposing cases x runs over h and
  // y over w.
  int orientation, w, h;
  void operator()(int x, int y, int& sx, int& sy) const {
    switch (orientation) {
      case kMirrorLeftRight: sx = w - 1 - x, sy = y; break;
      case kTurn180: sx = w - 1 - x, sy = h - 1 - y; break;
      case kMirrorTopBottom: sx = x, sy = h - 1 - y; break;
      case kTranspose: sx = y, sy = x; break;
      // In a stored picture 3 x 2, shown (0, 0) reads stored (0, 1) and shown (1, 0) reads stored
      // (0, 0): the top left corner moves to the top right.
      case kTurnClockwise: sx = y, sy = h - 1 - x; break;
      case kTransverse: sx = w - 1 - y, sy = h - 1 - x; break;
      case kTurnAnticlockwise: sx = w - 1 - y, sy = x; break;
      default: sx = x, sy = y; break;
    }
  }
};

// Pixel x of a row of bits-per-pixel samples: whole bytes, or packed bits
// with the leftmost pixel in the high bits.
void CopyPixel(const std::uint8_t* from, int fx, std::uint8_t* to, int tx, int bits) {
  if (bits >= 8) {
    const std::size_t bytes = static_cast<std::size_t>(bits / 8);
    std::memcpy(to + static_cast<std::size_t>(tx) * bytes, from + static_cast<std::size_t>(fx) * bytes, bytes);
    return;
  }
  const int perByte = 8 / bits;
  const unsigned mask = (1u << bits) - 1;
  // At 1 bit, pixel 10 is in byte 1 at shift 8 - (2 + 1) = 5; at 4 bits, an even pixel has shift 4
  // and an odd one 0.
  const int fromShift = 8 - bits * (fx % perByte + 1), toShift = 8 - bits * (tx % perByte + 1);
  const unsigned v = (from[fx / perByte] >> fromShift) & mask;
  std::uint8_t& out = to[tx / perByte];
  // Only this pixel's bits are replaced, since its neighbours in the byte may already be written.
  out = static_cast<std::uint8_t>((out & ~(mask << toShift)) | (v << toShift));
}

}  // namespace

TBitmap Orient(const TBitmap& source, int orientation) {
  if (orientation <= 1 || orientation > kTurnAnticlockwise || source.Empty()) return source;
  const bool swap = orientation >= kTranspose;
  TBitmapFormat format = source.Format();
  if (swap) std::swap(format.xPelsPerMeter, format.yPelsPerMeter);
  const int w = swap ? source.Height() : source.Width();
  const int h = swap ? source.Width() : source.Height();
  TBitmap result(w, h, format);
  const SourceOf sourceOf{orientation, source.Width(), source.Height()};
  const int bits = source.BitCount();
  for (int y = 0; y < h; ++y) {
    std::uint8_t* out = result.ScanLine(y);
    for (int x = 0; x < w; ++x) {
      int sx = 0, sy = 0;
      sourceOf(x, y, sx, sy);
      CopyPixel(source.ScanLine(sy), sx, out, x, bits);
    }
  }
  return result;
}

}  // namespace imaging
