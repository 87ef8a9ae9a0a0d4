#pragma once
// Quarter turns: the proof that every ⌊position⌋ of the chain lies on an
// integer lattice, and the index copy that renders the picture along it.
// Why the proof holds: docs/rotation.md.

#include <cstdint>

#include "imaging/RotateBands.h"
#include "imaging/RotateReference.h"
#include "imaging/RotateSource.h"
#include "platform/sysutils/Progress.h"

namespace imaging::rotation {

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

// Renders src turned into target (the TW × TH rows of extent) by copying
// pixels by index along a proven lattice; the uncovered parts take
// background (a row pixel). Progress as RunBands reports it.
void RenderLattice(BandTarget& target, const SourcePixels& src, const Lattice& lattice, RotatedExtent extent,
                   std::uint32_t background, ProgressSink& progress, int threads);

}  // namespace imaging::rotation
