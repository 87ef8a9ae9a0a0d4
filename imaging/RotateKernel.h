#pragma once
// The pieces of the rotation, open to tests and benchmarks.
//
// The rotation's result is defined by a chain of x87 extended-precision
// additions (see RotateReference.h): the source position is carried from pixel to
// pixel and from row to row, every step rounded to a 64-bit mantissa. The
// reference routine follows that chain literally. The fast routines produce
// the same bytes by other means:
//  - quarter turns: when the chain provably never strays more than a fraction
//    of a pixel from the pixel-centre lattice, every ⌊position⌋ is a fixed
//    integer affine function of (u, r), and the picture is copied by index in
//    cache-sized tiles;
//  - any other angle: within one binade the chain's values are a fixed
//    integer multiple of the binade's unit, so v_k = (M + k·q)·unit exactly as
//    long as it stays inside the binade; each row is cut into such runs
//    (TraceChain), and the pixel loop works on 64-bit integers.
// Both work in bands of rows: the chain is traced band after band, and the
// pixels of different bands may be filled by several threads at once.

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
