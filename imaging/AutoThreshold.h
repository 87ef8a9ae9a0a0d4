#pragma once
// A threshold chosen from the picture itself by Otsu's method, for the
// command line's "--threshold auto". The quantity classified is min(R, G, B),
// the one the threshold rule compares: a pixel is white iff it is > T.

#include <array>
#include <cstdint>

#include "platform/graphics/TBitmap.h"

namespace imaging {

// How many pixels show each value 0..255 of min(R, G, B).
using Histogram = std::array<std::uint64_t, 256>;

Histogram MinChannelHistogram(const TBitmap& picture);

// The T in 0..254 that splits the histogram into {v <= T} and {v > T} with
// the largest between-class variance; the lowest such T when several tie (as
// every T between two peaks with nothing between them does). 127 when no T
// leaves pixels on both sides (a picture of one value, or none).
int OtsuThreshold(const Histogram& histogram);

}  // namespace imaging
