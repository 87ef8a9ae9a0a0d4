#include "platform/formats/LabColour.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace formats {

namespace {

// Bradford's cone response matrix and its inverse.
constexpr double kBradford[3][3] = {{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}};
constexpr double kBradfordInverse[3][3] = {{0.9869929, -0.1470543, 0.1599627},
                                           {0.4323053, 0.5183603, 0.0492912},
                                           {-0.0085287, 0.0400428, 0.9684867}};
// sRGB's white and its XYZ (D65) to linear RGB matrix.
constexpr double kD65[3] = {0.95047, 1.0, 1.08883};
constexpr double kSrgbFromXyz[3][3] = {{3.2404542, -1.5371385, -0.4985314},
                                       {-0.9692660, 1.8760108, 0.0415560},
                                       {0.0556434, -0.2040259, 1.0572252}};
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

void Multiply(const double a[3][3], const double b[3][3], double out[3][3]) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
  }
}

void Apply(const double m[3][3], const double v[3], double out[3]) {
  for (int i = 0; i < 3; ++i) out[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
}

}  // namespace

LabToSrgb::LabToSrgb(double whiteX, double whiteY) {
  if (!(whiteY > 0 && whiteX >= 0 && whiteX + whiteY <= 1)) {
    whiteX = kD50x;
    whiteY = kD50y;
  }
  white_[0] = whiteX / whiteY;
  white_[1] = 1.0;
  white_[2] = (1 - whiteX - whiteY) / whiteY;
  // Cone responses of both whites; each cone scaled from the file's to D65's.
  double from[3], to[3];
  Apply(kBradford, white_, from);
  Apply(kBradford, kD65, to);
  double scaled[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) scaled[i][j] = kBradford[i][j] * to[i] / from[i];
  }
  double adapt[3][3];
  Multiply(kBradfordInverse, scaled, adapt);
  Multiply(kSrgbFromXyz, adapt, toRgb_);
}

Srgb LabToSrgb::operator()(double l, double a, double b) const {
  const double fy = (l + 16) / 116;
  const double xyz[3] = {white_[0] * InverseF(fy + a / 500), InverseF(fy), white_[2] * InverseF(fy - b / 200)};
  double rgb[3];
  Apply(toRgb_, xyz, rgb);
  return {Encode(rgb[0]), Encode(rgb[1]), Encode(rgb[2])};
}

}  // namespace formats
