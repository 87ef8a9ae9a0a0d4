#pragma once
// The fast rotation, open to tests and benchmarks: the same bytes as
// DrawRotatedReference, by an index copy for quarter turns and by integer
// stepping along traced chain runs for any other angle, band by band on one
// or more threads. Why they agree: docs/rotation.md.

#include <cstddef>
#include <cstdint>

#include "imaging/RotateReference.h"
#include "platform/graphics/TBitmap.h"
#include "platform/sysutils/Progress.h"

namespace imaging::rotation {

// True when DrawRotatedDirect applies: target holds plain 24- or 32-bit pixels
// and has the turned picture's size, and the picture goes to (0, 0).
bool DirectApplies(const TBitmap& target, int x, int y, RotatedExtent extent);

// Which of the fast routines may be used; tests turn them off to hold each
// against the reference.
struct DirectPaths {
  bool lattice = true;  // the index copy for quarter turns
  bool vector = true;   // the AVX2 pixel loop, where the processor has it
  int threads = 1;      // bands rendered side by side by this many threads
};

// Rows [first, first + count) of one band of the turned picture go to
// base + i·pitch for row first + i.
struct BandRows {
  std::uint8_t* base = nullptr;
  std::ptrdiff_t pitch = 0;
};

// Where a rendering puts the turned picture, band by band. With several
// threads, Begin and End are called by the thread rendering the band, at the
// same time for different bands; worker numbers them from 0.
class BandTarget {
 public:
  virtual ~BandTarget() = default;
  [[nodiscard]] virtual int BytesPerPixel() const = 0;  // 3 or 4
  virtual BandRows Begin(int worker, int first, int count) = 0;
  // The band's rows are written: every pixel byte, and nothing past a row's
  // last pixel.
  virtual void End(int worker, int first, int count) = 0;
};

// Renders src (not empty) turned by angle into target: the TW × TH rows the
// reference leaves in B. Progress as DrawRotated's, reported on the calling
// thread in order.
void RenderRotated(BandTarget& target, int angle, const TBitmap& src, TColor bkColor, ProgressSink& progress,
                   DirectPaths paths = {});

// Writes the turned picture straight into target's rows (the same bytes the
// reference leaves there). Requires DirectApplies.
void DrawRotatedDirect(TBitmap& target, int angle, const TBitmap& src, TColor bkColor, ProgressSink& progress,
                       DirectPaths paths = {});

// ---- Quarter turns -------------------------------------------------------

// ⌊xs⌋ = x0 + u·xu + r·xr and ⌊ys⌋ = y0 + u·yu + r·yr for every pixel (u, r) of
// a TW × TH picture, when `exact`.
struct Lattice {
  bool exact = false;
  std::int64_t x0 = 0, y0 = 0;
  int xu = 0, xr = 0, yu = 0, yr = 0;
};

// Proves (or fails to prove) that the chain stays on a lattice: the distance
// of every chain value from start + u·(c, −s) + r·(s, c) is bounded by the
// rounding error of all additions, and together with u·(c − round c) etc. it
// must stay below the distance of the start's fraction from a pixel border.
Lattice QuarterTurnLattice(Position start, Trig t, RotatedExtent extent);

}  // namespace imaging::rotation
