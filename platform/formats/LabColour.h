#pragma once
// CIE L*a*b* (D50, as TIFF and ICC store it) to sRGB bytes, the white point
// adapted to sRGB's D65 (Bradford), as colour-managed readers show Lab files:
// L* 100 is white (255, 255, 255), not the cream (255, 252, 222) of an
// unadapted conversion.

#include <cstdint>

namespace formats {

struct Srgb {
  std::uint8_t r, g, b;
};

// L* in 0..100, a* and b* in about -128..127; colours outside sRGB clipped.
Srgb LabToSrgb(double l, double a, double b);

}  // namespace formats
