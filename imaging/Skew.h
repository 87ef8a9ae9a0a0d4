#pragma once
// The skew of a scanned page: the angle, in degrees, by which its content is
// turned clockwise as shown (x right, y down). Lines falling to the right
// give a positive skew, and turning the picture by minus the skew
// straightens it.

#include <string_view>

#include "imaging/SkewInk.h"
#include "platform/graphics/TBitmap.h"

namespace imaging {

struct Skew {
  double angle = 0;  // degrees, within +-kMaxSkew; 0 when not measured
  // 0..1: how far the best direction stands out from the others (1 - the
  // median score of all directions over the best's); 0 when not measured.
  double confidence = 0;
  // Why nothing was measured, or empty when the angle was.
  std::string_view reason;

  [[nodiscard]] bool Measured() const { return reason.empty(); }
};

// The widest skew looked for, in degrees either way.
inline constexpr double kMaxSkew = 16;

// The reasons.
inline constexpr std::string_view kSkewBlank = "blank page";
inline constexpr std::string_view kSkewNoLines = "too few lines";
inline constexpr std::string_view kSkewNoDirection = "no direction stands out";

// The page's skew from the direction along which its ink lines up best.
// Any picture a TBitmap holds; an empty one is a blank page.
Skew FindSkew(const TBitmap& picture);

// The same from the ink of the picture reduced as SkewReduction says (FindInk's
// map at that step, or InkRows' of a picture decoded that small).
Skew FindSkew(const InkMap& fine);

// How far FindSkew reduces a picture of this size before it measures: each
// cell of its finest map stands for this many pixels each way. A picture
// made that much smaller beforehand (a JPEG decoded at a reduced scale, say)
// is measured on a map of the same size.
int SkewReduction(int width, int height);

}  // namespace imaging
