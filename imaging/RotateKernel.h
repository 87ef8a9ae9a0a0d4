#pragma once
// The fast rotation, open to tests and benchmarks: the same bytes as
// DrawRotatedReference, by an index copy for quarter turns (RotateLattice)
// and by integer stepping along traced chain runs for any other angle
// (RotateRuns), band by band on one or more threads. This unit picks the
// routine; why they agree: docs/rotation.md.

#include "imaging/RotateBands.h"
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

// Renders src (not empty) turned by angle into target: the rows of the
// frame (TW × TH, or W × H) the reference leaves in B. Progress as
// DrawRotated's, reported on the calling thread in order.
void RenderRotated(BandTarget& target, RotationAngle angle, const TBitmap& src, TColor bkColor,
                   ProgressSink& progress, DirectPaths paths = {}, Frame frame = Frame::Whole);

// Writes the turned picture straight into target's rows (the same bytes the
// reference leaves there). Requires DirectApplies with the frame's extent.
void DrawRotatedDirect(TBitmap& target, RotationAngle angle, const TBitmap& src, TColor bkColor,
                       ProgressSink& progress, DirectPaths paths = {}, Frame frame = Frame::Whole);

}  // namespace imaging::rotation
