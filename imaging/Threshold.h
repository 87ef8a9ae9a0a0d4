#pragma once
// The threshold effect: a pixel becomes white only when each of its red, green
// and blue components is above the threshold, black otherwise; the result is
// then one bit per pixel.

#include "platform/graphics/TBitmap.h"
#include "platform/sysutils/Progress.h"

namespace imaging {

// The command's first step on the result: a one-bit image becomes a colour
// image showing the same picture, and an image with a colour table a
// direct-colour one, so that exactly white and exactly black written into it
// stay so. The step shows only when the sweep then fails, as it does at the
// progress range for an empty source. With a source that has a column the
// sweep replaces the result whatever its form (it takes the pixels it keeps by
// the colour they show), so the result is left as it is.
void PrepareThresholdResult(TBitmap& result, const TBitmap& source);

// The sweep and the reduction. Returns the new one-bit result: pixel (x, y)
// inside both the source and `result` is white iff each of r, g, b of the
// source pixel is > threshold; pixels of `result` outside the source's extent
// keep their colour and then become white only if exactly white. The new
// result has `result`'s size. Calls progress.SetPosition(x) after each column x
// in order (the caller has set the maximum).
TBitmap ApplyThreshold(const TBitmap& source, const TBitmap& result, int threshold,
                       ProgressSink& progress);

// The one-bit picture of source alone, without progress: what ApplyThreshold
// returns for a result of the source's size. For work on a picture a band of
// rows at a time.
TBitmap ThresholdPicture(const TBitmap& source, int threshold);

// The Effect command on a source and a result picture, as bmpfx-cli runs it:
// the result prepared, the progress maximum set to the source's width - 1
// (an empty source fails there), the sweep, then the position back to 0.
void Effect(const TBitmap& source, TBitmap& result, int threshold, ProgressSink& progress);

}  // namespace imaging
