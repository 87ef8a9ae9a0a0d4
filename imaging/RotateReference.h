#pragma once
// The rotation as defined: the formulas for the turned picture's size and for
// the source position of every pixel, and the literal routine that follows
// them. Every faster routine is held byte for byte against this one; why they
// agree is written down in docs/rotation.md.

#include <limits>

#include "platform/graphics/TBitmap.h"
#include "platform/sysutils/Progress.h"

namespace imaging {

struct RotatedExtent {
  int width = 0;
  int height = 0;
};

namespace rotation {

static_assert(std::numeric_limits<long double>::digits == 64,
              "the rotation is defined in x87 extended precision (64-bit mantissa)");
static_assert(std::numeric_limits<long double>::radix == 2);

// π rounded to a 64-bit mantissa: 0xC90FDAA22168C235 × 2^-62.
long double Pi();

struct Trig {
  long double c = 1;  // cos θ
  long double s = 0;  // sin θ
};

// θ = (angle × π) / 180, each operation rounded; c = cos θ, s = sin θ.
Trig AngleTrig(int angle);

// TW = round(|W·c| + |H·(−s)|), TH = round(|W·s| + |H·c|), halves to even.
RotatedExtent Extent(int width, int height, Trig t);

struct Position {
  long double xs = 0;
  long double ys = 0;
};

// Source position of the turned picture's pixel (0, 0).
Position StartPosition(int width, int height, RotatedExtent extent, Trig t);

// What the step to the next row adds to the position after the row's last
// pixel step: (s − TW·c, c − TW·(−s)).
Position RowStep(Trig t, RotatedExtent extent);

// The routine exactly as defined: 32-bit copy A of src, 32-bit TW × TH image
// B filled by the position chain, B drawn onto target at (x, y).
void DrawRotatedReference(TBitmap& target, int x, int y, int angle, const TBitmap& src, TColor bkColor,
                          ProgressSink& progress);

}  // namespace rotation
}  // namespace imaging
