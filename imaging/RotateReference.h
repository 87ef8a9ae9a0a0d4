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

// An angle in degrees, clockwise on screen when positive: a whole number as
// the window gives it, or any finite fraction (the command line's decimal
// angles, a measured skew). Held as a long double; a whole number converts
// exactly, so it turns a picture exactly as the same int angle does.
// Made implicitly from each of the three types, so that a fraction can never
// be taken for an int on its way in.
class RotationAngle {
 public:
  constexpr RotationAngle(int degrees) : degrees_(degrees) {}
  constexpr RotationAngle(double degrees) : degrees_(degrees) {}
  constexpr RotationAngle(long double degrees) : degrees_(degrees) {}
  [[nodiscard]] constexpr long double Degrees() const { return degrees_; }

 private:
  long double degrees_;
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
Trig AngleTrig(RotationAngle angle);

// TW = round(|W·c| + |H·(−s)|), TH = round(|W·s| + |H·c|), halves to even.
RotatedExtent Extent(int width, int height, Trig t);

// The frame the turned picture is drawn in; either way its centre falls on
// the source's centre.
enum class Frame {
  Whole,   // TW × TH (Extent): all of the turned picture
  Source,  // W × H: the source's own size; what turns out of it is cut off
};

// The frame's size for a width × height source.
RotatedExtent FrameExtent(int width, int height, Trig t, Frame frame);

struct Position {
  long double xs = 0;
  long double ys = 0;
};

// Source position of pixel (0, 0) of a frame of the given extent.
Position StartPosition(int width, int height, RotatedExtent extent, Trig t);

// What the step to the next row adds to the position after the row's last
// pixel step: (s − TW·c, c − TW·(−s)).
Position RowStep(Trig t, RotatedExtent extent);

// The routine exactly as defined: 32-bit copy A of src, 32-bit TW × TH image
// B (W × H for Frame::Source) filled by the position chain, B drawn onto
// target at (x, y).
void DrawRotatedReference(TBitmap& target, int x, int y, RotationAngle angle, const TBitmap& src, TColor bkColor,
                          ProgressSink& progress, Frame frame = Frame::Whole);

}  // namespace rotation
}  // namespace imaging
