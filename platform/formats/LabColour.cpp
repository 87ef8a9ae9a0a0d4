#include "platform/formats/LabColour.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace formats {

namespace {

// The ICC profile connection space's white (D50).
constexpr double kWhiteX = 0.9642, kWhiteZ = 0.8249;
// XYZ (D50) to linear sRGB: sRGB's matrix after Bradford's adaptation from
// D50 to D65, so that D50 white gives R = G = B = 1.
constexpr double kToRgb[3][3] = {{3.1338561, -1.6168667, -0.4906146},
                                 {-0.9787684, 1.9161415, 0.0334540},
                                 {0.0719453, -0.2289914, 1.4052427}};
constexpr double kEpsilon = 6.0 / 29.0;
// The sRGB curve, tabulated over linear light in steps of 1/kCurveSteps: a
// step moves the encoded value by at most 0.2 of a level (on the curve's
// straight foot, 12.92 * 255 / 16384), so the table adds no error a level
// shows.
constexpr int kCurveSteps = 16384;

double InverseF(double t) { return t > kEpsilon ? t * t * t : 3 * kEpsilon * kEpsilon * (t - 4.0 / 29.0); }

const std::array<std::uint8_t, kCurveSteps + 1>& Curve() {
  static const auto table = [] {
    std::array<std::uint8_t, kCurveSteps + 1> t{};
    for (int i = 0; i <= kCurveSteps; ++i) {
      const double v = static_cast<double>(i) / kCurveSteps;
      const double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
      t[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(std::lround(std::clamp(e, 0.0, 1.0) * 255));
    }
    return t;
  }();
  return table;
}

std::uint8_t Encode(double linear) {
  const double v = std::clamp(linear, 0.0, 1.0);
  return Curve()[static_cast<std::size_t>(std::lround(v * kCurveSteps))];
}

}  // namespace

Srgb LabToSrgb(double l, double a, double b) {
  const double fy = (l + 16) / 116;
  const double xyz[3] = {kWhiteX * InverseF(fy + a / 500), InverseF(fy), kWhiteZ * InverseF(fy - b / 200)};
  double rgb[3];
  for (int i = 0; i < 3; ++i) rgb[i] = kToRgb[i][0] * xyz[0] + kToRgb[i][1] * xyz[1] + kToRgb[i][2] * xyz[2];
  return {Encode(rgb[0]), Encode(rgb[1]), Encode(rgb[2])};
}

}  // namespace formats
