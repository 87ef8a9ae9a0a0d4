#include "imaging/SkewInk.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace imaging {
namespace {

// The paper is the brightest tile mean within one tile of a cell's own tile:
// a tile of 24 cells (a sixth of an inch at 150 cells an inch) is mostly paper
// even in dense text, and the neighbours cover a tile that is all ink (a
// heading, a black bar). Ink is darker than kInkPercent of it and at least
// kMinContrast below it, so that noise on a dark scanner margin is not ink.
constexpr int kTileCells = kInkTileCells;
constexpr int kInkPercent = 70;
constexpr int kMinContrast = 40;

// Grey as 1/4 red + 1/2 green + 1/4 blue: close to luma, exact in integers.
constexpr std::uint8_t Luma(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return static_cast<std::uint8_t>((r + 2 * g + b + 2) >> 2);
}

// Turns rows of any format into grey, one byte a pixel.
class GreyRows {
 public:
  explicit GreyRows(const TBitmap& picture) : picture_(picture) {
    const TBitmapFormat& f = picture.Format();
    if (f.bitCount <= 8) {
      const std::vector<std::uint32_t> table = picture.ColorTable();
      for (std::size_t i = 0; i < table.size() && i < lut_.size(); ++i) {
        lut_[i] = Luma((table[i] >> 16) & 0xFF, (table[i] >> 8) & 0xFF, table[i] & 0xFF);
      }
    }
    for (std::size_t i = 0; i < lut_.size(); ++i) identity_ = identity_ && lut_[i] == i;
    if (!Direct()) decoded_.resize(static_cast<std::size_t>(picture.Width()));
  }

  void Row(int y, std::uint8_t* out) {
    const std::uint8_t* row = picture_.ScanLine(y);
    const int w = picture_.Width();
    const int bits = picture_.BitCount();
    if (bits == 8 && identity_) {
      std::copy_n(row, w, out);
    } else if (bits == 8) {
      for (int x = 0; x < w; ++x) out[x] = lut_[row[x]];
    } else if (bits < 8) {
      for (int x = 0; x < w; ++x) {
        const SubBytePlace p = PlaceOf(x, bits);
        out[x] = lut_[(row[p.byte] >> p.shift) & ((1u << bits) - 1)];
      }
    } else if (Direct()) {
      FromDirect(row, out);
    } else {
      picture_.DecodeRow(y, decoded_.data());
      for (int x = 0; x < w; ++x) {
        const std::uint32_t p = decoded_[static_cast<std::size_t>(x)];
        out[x] = Luma((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
      }
    }
  }

  // 8 bits whose table is the grey ramp: the rows are the grey as they are.
  [[nodiscard]] bool Plain() const { return picture_.BitCount() == 8 && identity_; }

  // 24 bits, or 32 without bit fields: bytes B, G, R (, unused).
  [[nodiscard]] bool Direct() const {
    const int bits = picture_.BitCount();
    return bits == 24 || (bits == 32 && !picture_.Format().bitfields);
  }

  // Grey of a row of such pixels.
  void FromDirect(const std::uint8_t* row, std::uint8_t* out) const {
    const int w = picture_.Width();
    const int bytes = picture_.BitCount() / 8;
    for (int x = 0; x < w; ++x, row += bytes) out[x] = Luma(row[2], row[1], row[0]);
  }

 private:
  const TBitmap& picture_;
  std::array<std::uint8_t, 256> lut_{};
  bool identity_ = true;  // the table is the grey ramp (a grey JPEG or PNG): the indices are the grey
  std::vector<std::uint32_t> decoded_;
};

// out[cx] = the darkest of m[cx * step .. cx * step + step - 1] (the last
// block may be narrower). One pass a position in the block, so that each
// vectorises.
void DarkestAcross(const std::uint8_t* m, int w, int step, std::uint8_t* out, int cw) {
  const int whole = w / step;
  for (int cx = 0; cx < whole; ++cx) out[cx] = m[cx * step];
  for (int j = 1; j < step; ++j) {
    for (int cx = 0; cx < whole; ++cx) out[cx] = m[cx * step + j] < out[cx] ? m[cx * step + j] : out[cx];
  }
  if (whole < cw) out[whole] = *std::min_element(m + whole * step, m + w);
}

// The cut of each cell of row y, interpolated linearly between the centres of
// the tiles around it: cuts that stepped at tile edges would draw lines at 0
// degrees into a picture's shaded parts, and the search would follow them.
// In 1/256ths, so that the row's loop vectorises.
void CutsOfRow(const std::vector<int>& cut, int tw, int th, int y, std::vector<int>& tileRow,
               std::vector<std::uint8_t>& rowCut) {
  constexpr int kOne = 256;
  const int fy = std::clamp(((2 * y + 1) * kOne) / (2 * kTileCells) - kOne / 2, 0, (th - 1) * kOne);
  const int t0 = fy / kOne, t1 = std::min(t0 + 1, th - 1), wy = fy - t0 * kOne;
  for (int tx = 0; tx < tw; ++tx) {
    tileRow[static_cast<std::size_t>(tx)] = (kOne - wy) * cut[static_cast<std::size_t>(t0 * tw + tx)] +
                                            wy * cut[static_cast<std::size_t>(t1 * tw + tx)];
  }
  // Flat to the first tile's centre and from the last one's, a straight
  // line between each two (tile centres at a * kTileCells + 11.5).
  const int w = static_cast<int>(rowCut.size());
  std::uint8_t* out = rowCut.data();
  const int half = kTileCells / 2;
  int x = 0;
  for (; x < w && x < half; ++x) out[x] = static_cast<std::uint8_t>(tileRow[0] / kOne);
  for (int a = 0; a + 1 < tw; ++a) {
    const int from = tileRow[static_cast<std::size_t>(a)];
    const int rise = (tileRow[static_cast<std::size_t>(a) + 1] - from) / kTileCells;
    const int centre = a * kTileCells + half;
    // Never below the lower of the two ends (rise is rounded towards 0) nor
    // above 255 * kOne: 16 bits hold it, taken modulo 2^16 on the way, and a
    // shift divides. A whole tile's span at a time, 8 lanes thrice.
    const auto from16 = static_cast<std::uint16_t>(from), rise16 = static_cast<std::uint16_t>(rise);
    if (centre + kTileCells <= w) {
      std::uint8_t* span = out + centre;
      for (int k = 0; k < kTileCells; ++k) {
        span[k] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(from16 + k * rise16) >> 8);
      }
      x = centre + kTileCells;
    } else {
      for (; x < w; ++x) out[x] = static_cast<std::uint8_t>((from + (x - centre) * rise) >> 8);
    }
  }
  for (; x < w; ++x) out[x] = static_cast<std::uint8_t>(tileRow[static_cast<std::size_t>(tw - 1)] / kOne);
}

// The cells of a row of ink (each 0 or 1): added in bytes, 255 at a time, so
// that the adds vectorise.
std::size_t InkOfRow(const std::uint8_t* ink, int w) {
  std::size_t total = 0;
  for (int x0 = 0; x0 < w; x0 += 255) {
    const int x1 = std::min(w, x0 + 255);
    std::uint8_t sum = 0;
    for (int x = x0; x < x1; ++x) sum = static_cast<std::uint8_t>(sum + ink[x]);
    total += sum;
  }
  return total;
}

// The darkest grey of each step x step block (the last ones may be smaller),
// a row of cells at a time into rows.
void DarkestOfBlocks(const TBitmap& picture, int step, InkRows& rows) {
  GreyRows grey(picture);
  const int w = picture.Width(), h = picture.Height(), cw = (w + step - 1) / step, ch = (h + step - 1) / step;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(w)), darkest(static_cast<std::size_t>(w));
  std::uint8_t* const r = row.data();
  std::uint8_t* const m = darkest.data();
  std::vector<std::uint8_t> raw(grey.Direct() ? static_cast<std::size_t>(w) * 4 : 0);
  for (int cy = 0; cy < ch; ++cy) {
    std::uint8_t* out = rows.Next();
    if (step == 1) {
      grey.Row(cy, out);
      rows.Add();
      continue;
    }
    const int y0 = cy * step, y1 = std::min(h, y0 + step);
    if (grey.Direct()) {
      // The darkest of each byte down the block first, a whole row of bytes
      // at a time, then one grey a column: a third of the work of taking the
      // grey of every pixel (a block's darkest red, green and blue may come
      // from different pixels, which makes it at most darker).
      const std::size_t bytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(picture.BitCount() / 8);
      std::copy_n(picture.ScanLine(y0), bytes, raw.data());
      for (int y = y0 + 1; y < y1; ++y) {
        const std::uint8_t* in = picture.ScanLine(y);
        for (std::size_t i = 0; i < bytes; ++i) raw[i] = in[i] < raw[i] ? in[i] : raw[i];
      }
      grey.FromDirect(raw.data(), m);
    } else {
      std::fill(darkest.begin(), darkest.end(), std::uint8_t{255});
      for (int y = y0; y < y1; ++y) {
        grey.Row(y, r);
        for (int x = 0; x < w; ++x) m[x] = r[x] < m[x] ? r[x] : m[x];
      }
    }
    DarkestAcross(m, w, step, out, cw);
    rows.Add();
  }
}

}  // namespace

void InkRows::Start(int width, int height) {
  map_ = InkMap{};
  map_.width = width;
  map_.height = height;
  // The rows held go after the map, in the same block: a block of their own
  // would be fresh pages, each faulting on its own (18 for a 992-cell row).
  const std::size_t cells = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  map_.ink = PixelBuffer(cells + static_cast<std::size_t>(kHeldRows) * static_cast<std::size_t>(width));
  held_ = map_.ink.data() + cells;
  tw_ = (width + kTileCells - 1) / kTileCells;
  th_ = (height + kTileCells - 1) / kTileCells;
  rows_ = 0;
  columns_.assign(static_cast<std::size_t>(width), 0);
  mean_.assign(static_cast<std::size_t>(tw_) * static_cast<std::size_t>(th_), 0);
  cut_.assign(mean_.size(), 0);
  tileRow_.assign(static_cast<std::size_t>(tw_), 0);
  rowCut_.assign(static_cast<std::size_t>(width), 0);
}

std::uint8_t* InkRows::Next() { return Held(rows_); }

void InkRows::Add() {
  const std::uint8_t* row = Held(rows_);
  std::uint16_t* const c = columns_.data();
  const int w = map_.width;
  if (rows_ % kTileCells == 0) std::fill(columns_.begin(), columns_.end(), std::uint16_t{0});
  // Each column of a row of tiles summed first, a whole row at a time, so
  // that the adds vectorise (24 rows of 255 fit 16 bits).
  for (int x = 0; x < w; ++x) c[x] = static_cast<std::uint16_t>(c[x] + row[x]);
  ++rows_;
  if (rows_ % kTileCells != 0 && rows_ != map_.height) return;
  const int summed = (rows_ - 1) / kTileCells;  // the row of tiles just completed
  Means(summed);
  // The cuts of the row of tiles above it are known now, and with them the
  // cells of the row above that; at the end, all the rest.
  if (summed >= 1) Cuts(summed - 1);
  if (rows_ == map_.height) {
    Cuts(summed);
    CutRows(std::max(0, summed - 2) * kTileCells, map_.height);
  } else if (summed >= 2) {
    CutRows((summed - 2) * kTileCells, (summed - 1) * kTileCells);
  }
}

std::uint8_t* InkRows::Held(int y) {
  return held_ + static_cast<std::size_t>(y % kHeldRows) * static_cast<std::size_t>(map_.width);
}

void InkRows::Means(int ty) {
  const int y0 = ty * kTileCells, y1 = std::min(map_.height, y0 + kTileCells);
  const std::size_t at = static_cast<std::size_t>(ty) * static_cast<std::size_t>(tw_);
  for (int tx = 0; tx < tw_; ++tx) {
    const int x0 = tx * kTileCells, x1 = std::min(map_.width, x0 + kTileCells);
    std::uint32_t s = 0;
    for (int x = x0; x < x1; ++x) s += columns_[static_cast<std::size_t>(x)];
    const auto count = static_cast<std::uint32_t>((x1 - x0) * (y1 - y0));
    mean_[at + static_cast<std::size_t>(tx)] = static_cast<int>(s / std::max(1u, count));
  }
}

void InkRows::Cuts(int ty) {
  for (int tx = 0; tx < tw_; ++tx) {
    int paper = 0;
    for (int y = std::max(0, ty - 1); y <= std::min(th_ - 1, ty + 1); ++y) {
      for (int x = std::max(0, tx - 1); x <= std::min(tw_ - 1, tx + 1); ++x) {
        paper = std::max(paper, mean_[static_cast<std::size_t>(y * tw_ + x)]);
      }
    }
    cut_[static_cast<std::size_t>(ty * tw_ + tx)] = std::max(0, std::min(paper * kInkPercent / 100, paper - kMinContrast));
  }
}

void InkRows::CutRows(int y0, int y1) {
  const int w = map_.width;  // a local: stores of bytes could change a member, as far as the compiler knows
  for (int y = y0; y < y1; ++y) {
    CutsOfRow(cut_, tw_, th_, y, tileRow_, rowCut_);
    const std::uint8_t* cells = Held(y);
    std::uint8_t* ink = map_.ink.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
    const std::uint8_t* c = rowCut_.data();
    for (int x = 0; x < w; ++x) ink[x] = cells[x] < c[x] ? 1 : 0;
    map_.count += InkOfRow(ink, w);
  }
}

InkMap FindInk(const TBitmap& picture, int step) {
  InkMap map;
  map.step = std::max(1, step);
  map.width = (picture.Width() + map.step - 1) / map.step;
  map.height = (picture.Height() + map.step - 1) / map.step;
  if (picture.Empty()) return map;
  InkRows rows;
  rows.Start(map.width, map.height);
  DarkestOfBlocks(picture, map.step, rows);
  InkMap ink = rows.Finish();
  ink.step = map.step;
  return ink;
}

void HalvedRow(const InkMap& map, int y, std::uint8_t* out) {
  const std::uint8_t* a = map.Row(2 * y);
  const std::uint8_t* b = 2 * y + 1 < map.height ? map.Row(2 * y + 1) : a;
  const int pairs = map.width / 2;
  for (int x = 0; x < pairs; ++x) out[x] = static_cast<std::uint8_t>(a[2 * x] | a[2 * x + 1] | b[2 * x] | b[2 * x + 1]);
  if (map.width % 2 != 0) out[pairs] = static_cast<std::uint8_t>(a[map.width - 1] | b[map.width - 1]);
}

}  // namespace imaging
