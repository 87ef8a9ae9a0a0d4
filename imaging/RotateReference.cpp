/*
 * Turns a picture by walking a source position over the frame pixel by pixel, copying the source
 * pixel under it or the background where it falls outside. One cosine and sine pair gives the
 * frame size, the start position and the row step. Each position is the previous one plus a step,
 * so rounding errors carry through the whole picture and the order of the additions affects the
 * result.
 */
#include "imaging/RotateReference.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/sysutils/Exceptions.h"

// Every expression below is evaluated in long double exactly as written: no
// fast-math, and x87 has no fused multiply-add, so nothing is contracted or
// reordered and each operation is rounded once to a 64-bit mantissa.
#if defined(__FAST_MATH__)
#error "the rotation needs exact floating-point semantics; build without -ffast-math"
#endif

namespace imaging::rotation {

long double Pi() {
  // The integer fills the 64-bit mantissa exactly and ldexp changes only the exponent, so nothing
  // is rounded here.
  static const long double pi = std::ldexp(static_cast<long double>(0xC90FDAA22168C235ull), -62);
  return pi;
}

Trig AngleTrig(RotationAngle angle) {
  const long double theta = (angle.Degrees() * Pi()) / 180.0L;
  return {std::cos(theta), std::sin(theta)};
}

namespace {

int RoundedSize(long double v) {
  const long double r = std::nearbyint(v);
  // Larger than any picture that can be held; refusing it here keeps the
  // conversion defined.
  if (!(r <= static_cast<long double>(std::numeric_limits<int>::max()))) ThrowOutOfMemory();
  return static_cast<int>(r);
}

}  // namespace

RotatedExtent Extent(int width, int height, Trig t) {
  const long double w = width, h = height;
  return {RoundedSize(std::fabs(w * t.c) + std::fabs(h * -t.s)),
          RoundedSize(std::fabs(w * t.s) + std::fabs(h * t.c))};
}

RotatedExtent FrameExtent(int width, int height, Trig t, Frame frame) {
  return frame == Frame::Whole ? Extent(width, height, t) : RotatedExtent{width, height};
}

// Steps back from the source's centre to the frame's first pixel centre. An unturned 4 × 2 picture
// has cu = 1.5 and cv = 0.5 and starts at (0.5, 0.5), the middle of source pixel (0, 0).
Position StartPosition(int width, int height, RotatedExtent extent, Trig t) {
  const long double w = width, h = height, tw = extent.width, th = extent.height;
  const long double cu = tw / 2 - 0.5L;
  const long double cv = th / 2 - 0.5L;
  return {(w / 2 - cu * t.c) - cv * t.s, (h / 2 - cu * -t.s) - cv * t.c};
}

Position RowStep(Trig t, RotatedExtent extent) {
  const long double tw = extent.width;
  return {t.s - tw * t.c, t.c - tw * -t.s};
}

void DrawRotatedReference(TBitmap& target, int x, int y, RotationAngle angle, const TBitmap& src, TColor bkColor,
                          ProgressSink& progress, Frame frame) {
  const Trig t = AngleTrig(angle);
  const std::uint32_t background = ColorToRowPixel(bkColor);
  TBitmap a = src;
  a.SetPixelFormat(TPixelFormat::pf32bit);
  const int w = a.Width(), h = a.Height();
  const RotatedExtent extent = FrameExtent(w, h, t, frame);
  TBitmap b(extent.width, extent.height, TBitmapFormat::Rgb32());
  Position p = StartPosition(w, h, extent, t);
  progress.SetMax(extent.height - 1);
  const Position rowStep = RowStep(t, extent);
  for (int r = 0; r < extent.height; ++r) {
    auto* row = reinterpret_cast<std::uint32_t*>(b.ScanLine(r));
    for (int u = 0; u < extent.width; ++u) {
      const long double fx = std::floor(p.xs), fy = std::floor(p.ys);
      std::uint32_t pixel = background;
      // Floor takes -0.3 to -1, which is rejected here; truncation would make it 0. Testing before
      // the casts keeps them in range.
      if (!(fx < 0 || fx >= w || fy < 0 || fy >= h)) {
        std::memcpy(&pixel, std::as_const(a).ScanLine(static_cast<int>(fy)) + 4 * static_cast<std::size_t>(fx), 4);
      }
      std::memcpy(row + u, &pixel, 4);
      p.xs = p.xs + t.c;
      p.ys = p.ys - t.s;
    }
    // The row's last pixel has stepped too, so p is TW steps along; rowStep takes those back and
    // moves one row down.
    p.xs = rowStep.xs + p.xs;
    p.ys = rowStep.ys + p.ys;
    progress.SetPosition(r);
  }
  target.Draw(x, y, b);
}

}  // namespace imaging::rotation
