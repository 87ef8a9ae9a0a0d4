#pragma once
// CIE L*a*b* to sRGB bytes as colour-managed readers show Lab files: L*a*b*
// relative to the file's white (D50 unless the file names another) to XYZ,
// that white adapted to sRGB's D65 by Bradford's transform, then sRGB. L* 100
// is white (255, 255, 255), not the cream (255, 252, 222) of D50 taken as
// D65.

#include <cstdint>

namespace formats {

struct Srgb {
  std::uint8_t r, g, b;
};

// The white of TIFF's default, D50, as chromaticity x, y.
inline constexpr double kD50x = 0.3457, kD50y = 0.3585;

class LabToSrgb {
 public:
  // For Lab relative to the white of chromaticity (x, y); D50 when that is
  // no white at all (y not above 0, x + y over 1).
  LabToSrgb(double whiteX = kD50x, double whiteY = kD50y);
  // L* in 0..100, a* and b* in about -128..127; colours outside sRGB clipped.
  Srgb operator()(double l, double a, double b) const;

 private:
  double white_[3];      // the white's XYZ, Y = 1
  double toRgb_[3][3];   // XYZ relative to that white to linear sRGB
};

}  // namespace formats
