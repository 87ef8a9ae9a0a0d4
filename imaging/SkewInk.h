#pragma once
// The ink of a page on a reduced grid, for the skew finder: where the page is
// clearly darker than the paper around it, whatever the light.

#include <cstdint>

#include "platform/graphics/PixelBuffer.h"
#include "platform/graphics/TBitmap.h"

namespace imaging {

// One byte a cell, 1 for ink, rows top first.
struct InkMap {
  int width = 0;
  int height = 0;
  int step = 1;  // picture pixels a cell stands for, in each direction
  // On huge pages when large: a 300 dpi page's map is 2 MB, whose 4 KiB
  // pages would cost more to fault in than to fill.
  PixelBuffer ink;

  std::size_t count = 0;  // cells that are ink

  [[nodiscard]] const std::uint8_t* Row(int y) const {
    return ink.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
  }
};

// The picture's grey (luma) taken as the darkest of each step x step block,
// so that a stroke thinner than the block still shows, then cut against the
// paper's brightness around each cell, so that shadows and uneven light stay
// paper. Any pixel format a TBitmap holds.
InkMap FindInk(const TBitmap& picture, int step);

// Row y of the map halved each way, (width + 1) / 2 cells into out: each
// cell ink when any of the 2 x 2 cells it covers is. Made row by row where it
// is counted, a halved map would be fresh memory read once.
void HalvedRow(const InkMap& map, int y, std::uint8_t* out);

}  // namespace imaging
