#pragma once
// Projection profiles of an ink map along slopes, for the skew finder.
//
// A page's text lines, projected along their own direction, give a profile of
// sharp peaks and gaps; along any other they blur. The map is cut into
// vertical strips and each strip's rows are counted once (along a base slope);
// the profile along a nearby slope is then the strips' counts shifted by how
// far each strip's centre moves, so each slope costs strips x rows instead of
// a pass over every cell.

#include <cstdint>
#include <vector>

#include "imaging/SkewInk.h"

namespace imaging {

class StripProfiles {
 public:
  // Counts along baseSlope (dy/dx of the lines, y down); slopes scored later
  // should stay within a few strip widths' worth of shift of it across a
  // strip, and at most maxSlope in size. With halved, the map's cells are
  // taken 2 x 2 (HalvedRow), the strips' widths in those.
  StripProfiles(const InkMap& map, bool halved, int stripWidth, double baseSlope, double maxSlope);

  // How sharp the profile along slope is: the sum of the squared differences
  // of neighbouring rows, over `groups` side-by-side bands of strips profiled
  // on their own (so that two columns whose lines do not line up each count
  // fully) and added.
  [[nodiscard]] double Score(double slope, int groups) const;

  // The profiles along slope of `groups` side-by-side bands of strips, one
  // value a row of the map (plus margins).
  [[nodiscard]] std::vector<std::vector<float>> Profiles(double slope, int groups) const;

 private:
  // Bins of a profile that a strip's counts reached, first to last.
  struct Span {
    int first, last;
  };
  // scratch: room for a strip's counts as floats.
  Span AddShifted(int strip, double slope, std::vector<float>& into, std::vector<float>& scratch) const;
  Span GroupProfile(double slope, int group, int groups, std::vector<float>& profile,
                    std::vector<float>& scratch) const;

  int strips_ = 0;
  int bins_ = 0;
  int margin_ = 0;
  double centreX_ = 0;
  std::vector<double> stripCentre_;
  std::vector<int> first_, last_;  // the rows of each strip's counts that hold ink
  // strips_ x bins_: a bin takes at most one cell of each of a strip's
  // columns, so a byte holds it while strips are narrower than 256 cells.
  std::vector<std::uint8_t> counts_;
};

}  // namespace imaging
