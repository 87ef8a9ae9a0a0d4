#pragma once
// The ink of a page on a reduced grid, for the skew finder: where the page is
// clearly darker than the paper around it, whatever the light.

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/graphics/PixelBuffer.h"
#include "platform/graphics/RowSink.h"
#include "platform/graphics/TBitmap.h"

namespace imaging {

// One byte a cell, 1 for ink, rows top first.
struct InkMap {
  int width = 0;
  int height = 0;
  int step = 1;  // picture pixels a cell stands for, in each direction
  // On huge pages when large: a 300 dpi page's map is 2 MB, whose 4 KiB
  // pages would cost more to fault in than to fill. It may run on past the
  // map's cells.
  PixelBuffer ink;
  std::size_t count = 0;  // cells that are ink

  [[nodiscard]] std::size_t Cells() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(height); }

  [[nodiscard]] const std::uint8_t* Row(int y) const {
    return ink.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
  }
};

// The picture's grey (luma) taken as the darkest of each step x step block,
// so that a stroke thinner than the block still shows, then cut against the
// paper's brightness around each cell, so that shadows and uneven light stay
// paper. Any pixel format a TBitmap holds.
InkMap FindInk(const TBitmap& picture, int step);

// The tiles the paper's brightness is taken over, in cells each way
// (SkewInk.cpp says why).
inline constexpr int kInkTileCells = 24;

// FindInk's map of a grey picture at step 1, made from its rows as they come
// (a decoder's, say) without the picture. A row is cut once the row of tiles
// two below its own is summed (its cut leans on the tiles below it, whose
// paper leans on theirs), so only three rows of tiles' rows are held, and
// each is cut from the cache.
class InkRows final : public RowSink {
 public:
  void Start(int width, int height) override;
  std::uint8_t* Next() override;
  void Add() override;
  // The map, once every row is in.
  InkMap Finish() { return std::move(map_); }

 private:
  static constexpr int kHeldRows = 3 * kInkTileCells;

  std::uint8_t* Held(int y);
  // The mean of each tile of row ty of tiles, from the column sums.
  void Means(int ty);
  // The ink cut of each tile of row ty of tiles: a share of the paper's
  // brightness around it (the means of the rows of tiles either side known).
  void Cuts(int ty);
  // Rows y0..y1 - 1 of cells into ink.
  void CutRows(int y0, int y1);

  InkMap map_;
  int tw_ = 0, th_ = 0;  // tiles across and down
  int rows_ = 0;         // rows added
  std::uint8_t* held_ = nullptr;  // the last kHeldRows rows, round and round, past the map's cells
  std::vector<std::uint16_t> columns_;
  std::vector<int> mean_, cut_;  // th_ x tw_
  std::vector<int> tileRow_;
  std::vector<std::uint8_t> rowCut_;
};

// Row y of the map halved each way, (width + 1) / 2 cells into out: each
// cell ink when any of the 2 x 2 cells it covers is. Made row by row where it
// is counted, a halved map would be fresh memory read once.
void HalvedRow(const InkMap& map, int y, std::uint8_t* out);

}  // namespace imaging
