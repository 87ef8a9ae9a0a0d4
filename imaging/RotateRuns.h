#pragma once
// Any angle: the pixels of every row read along its traced x and y chain
// runs (RotateChain), by integer stepping, band by band and piece by piece
// along the rows. Why this gives the reference's bytes: docs/rotation.md.

#include <cstdint>

#include "imaging/RotateBands.h"
#include "imaging/RotateReference.h"
#include "imaging/RotateSource.h"
#include "platform/sysutils/Progress.h"

namespace imaging::rotation {

// Renders src turned into target (the TW × TH rows of extent), the chain
// starting at start and stepping by t; the uncovered parts take background
// (a row pixel). vector: use the AVX2 pixel loop (the caller checks the
// processor). Progress as RunBands reports it.
void RenderRuns(BandTarget& target, const SourcePixels& src, Trig t, RotatedExtent extent, Position start,
                std::uint32_t background, ProgressSink& progress, bool vector, int threads);

}  // namespace imaging::rotation
