#pragma once
// Rotation about the centre by a whole number of degrees, clockwise on screen
// for positive angles, by inverse mapping with nearest-pixel sampling. All
// arithmetic is in x87 extended precision (64-bit mantissa), in the order
// written, so that every implementation picks the same source pixels.

#include "imaging/Progress.h"
#include "platform/graphics/TBitmap.h"

namespace imaging {

struct RotatedExtent {
  int width = 0;
  int height = 0;
};

// TW x TH of a width x height picture turned by angle degrees.
RotatedExtent RotatedSize(int width, int height, int angle);

// Turns src by angle degrees into a TW x TH picture (uncovered parts take
// bkColor, a colour value 0x00BBGGRR) and draws it onto target with its
// top-left corner at (x, y), at its own size. Progress: SetMax(TH - 1) before
// the rows (an empty src fails there), SetPosition(r) after each row r.
// Does not reset the position afterwards.
void DrawRotated(TBitmap& target, int x, int y, int angle, const TBitmap& src, TColor bkColor,
                 ProgressSink& progress);

}  // namespace imaging
