/*
 * Chooses how a turned picture is rendered and sets up what the renderers share: the angle's
 * trigonometry, the extent, the start position and the background pixel. RenderRotated writes to
 * any band target; DrawRotatedDirect wraps a bitmap as such a target and goes through it. An exact
 * quarter-turn lattice is preferred, and the run renderer takes the other angles.
 */
#include "imaging/RotateKernel.h"

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "imaging/CpuFeatures.h"
#include "imaging/RotateLattice.h"
#include "imaging/RotateRuns.h"
#include "imaging/RotateSource.h"

namespace imaging::rotation {
namespace {

// The rows of a picture of the turned picture's size.
class BitmapTarget : public BandTarget {
 public:
  // Row addresses are taken once, before rendering starts, so Begin only does arithmetic and needs
  // no lock when several workers call it.
  explicit BitmapTarget(TBitmap& target) {
    out0_ = target.ScanLine(0);
    // A one-row picture has no second row to measure from; its only band starts at row 0, so a
    // pitch of 0 does no harm.
    pitch_ = target.Height() > 1 ? target.ScanLine(1) - out0_ : 0;
    bytesPerPixel_ = target.BitCount() / 8;
  }
  [[nodiscard]] int BytesPerPixel() const override { return bytesPerPixel_; }
  BandRows Begin(int /*worker*/, int first, int /*count*/) override { return {out0_ + first * pitch_, pitch_}; }
  void End(int /*worker*/, int /*first*/, int /*count*/) override {}

 private:
  std::uint8_t* out0_ = nullptr;
  std::ptrdiff_t pitch_ = 0;
  int bytesPerPixel_ = 3;
};

}  // namespace

// The direct path neither clips nor offsets: it writes every pixel of the extent from the target's
// first row, so the sizes must be equal.
bool DirectApplies(const TBitmap& target, int x, int y, RotatedExtent extent) {
  return x == 0 && y == 0 && (target.BitCount() == 24 || target.BitCount() == 32) &&
         !target.Format().bitfields && target.Width() == extent.width && target.Height() == extent.height;
}

void RenderRotated(BandTarget& target, RotationAngle angle, const TBitmap& src, TColor bkColor,
                   ProgressSink& progress, DirectPaths paths, Frame frame) {
  assert(!src.Empty());
  const Trig t = AngleTrig(angle);
  const std::uint32_t background = ColorToRowPixel(bkColor);
  const SourcePixels source(src);
  const Source& s = source.View();
  const RotatedExtent extent = FrameExtent(s.width, s.height, t, frame);
  progress.SetMax(extent.height - 1);
  const Position start = StartPosition(s.width, s.height, extent, t);
  const Lattice lattice = paths.lattice ? QuarterTurnLattice(start, t, extent) : Lattice{};
  if (lattice.exact) {
    RenderLattice(target, source, lattice, extent, background, progress, paths.threads);
  } else {
    // Both the caller's switch and the processor must allow AVX2, whose instructions fault where
    // they are not supported.
    RenderRuns(target, source, t, extent, start, background, progress, paths.vector && Cpu().avx2, paths.threads);
  }
}

void DrawRotatedDirect(TBitmap& target, RotationAngle angle, const TBitmap& src, TColor bkColor,
                       ProgressSink& progress, DirectPaths paths, Frame frame) {
  // RenderRotated requires pixels to sample, so an empty source goes to the reference path.
  if (src.Empty()) {
    DrawRotatedReference(target, 0, 0, angle, src, bkColor, progress, frame);
    return;
  }
  assert(DirectApplies(target, 0, 0, FrameExtent(src.Width(), src.Height(), AngleTrig(angle), frame)));
  // Shares src's pixels before the target's rows are taken: should the target
  // be src itself, taking its rows then gives it pixels of its own.
  const TBitmap source = src;
  BitmapTarget rows(target);
  RenderRotated(rows, angle, source, bkColor, progress, paths, frame);
}

}  // namespace imaging::rotation
