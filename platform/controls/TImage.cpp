#include "platform/controls/TImage.h"

#include <QPainter>
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

constexpr std::uint32_t kOpaque = 0xFF000000u;
constexpr std::uint32_t kBlackRowPixel = 0x000000u;

// Source index under the centre of target pixel i of n, for a source of m.
int CentreOf(int i, int n, int m) {
  return static_cast<int>((2 * static_cast<long long>(i) + 1) * m / (2 * static_cast<long long>(n)));
}

// First source index covered by target pixel i of n (the last is First(i+1)-1,
// at least First(i)).
int FirstCovered(int i, int n, int m) { return static_cast<int>(static_cast<long long>(i) * m / n); }
int EndCovered(int i, int n, int m) {
  const long long end = (static_cast<long long>(i + 1) * m + n - 1) / n;  // ceil
  return std::max(static_cast<int>(end), FirstCovered(i, n, m) + 1);
}

// Whether any of the bits x0..x1-1 of a one-bit row (first pixel in the top
// bit of the first byte) has the given value.
bool AnyBitIs(const std::uint8_t* row, int x0, int x1, int value) {
  const std::uint8_t flip = value == 0 ? 0xFF : 0x00;  // look for 1 bits
  const int firstByte = x0 >> 3;
  const int lastByte = (x1 - 1) >> 3;
  for (int i = firstByte; i <= lastByte; ++i) {
    std::uint8_t bits = static_cast<std::uint8_t>(row[i] ^ flip);
    if (i == firstByte) bits &= static_cast<std::uint8_t>(0xFF >> (x0 & 7));
    if (i == lastByte) bits &= static_cast<std::uint8_t>(0xFF << (7 - ((x1 - 1) & 7)));
    if (bits != 0) return true;
  }
  return false;
}

// Each target pixel of `out` takes the source pixel under its centre. Only
// those pixels are read: a view of 318 x 318 reads about 100 000 pixels of a
// picture of any size.
void FillNearest(const TBitmap& picture, QImage& out) {
  const int dw = out.width();
  const int dh = out.height();
  const int sw = picture.Width();
  const int sh = picture.Height();
  std::vector<int> centreX(static_cast<std::size_t>(dw));
  for (int dx = 0; dx < dw; ++dx) centreX[static_cast<std::size_t>(dx)] = CentreOf(dx, dw, sw);
  const int bpp = picture.BitCount();
  const bool direct = bpp == 24 || (bpp == 32 && !picture.Format().bitfields);  // bytes B, G, R (, X)
  const std::size_t bytesPerPixel = static_cast<std::size_t>(bpp / 8);
  for (int dy = 0; dy < dh; ++dy) {
    const int sy = CentreOf(dy, dh, sh);
    auto* to = reinterpret_cast<std::uint32_t*>(out.scanLine(dy));
    if (direct) {
      const std::uint8_t* row = picture.ScanLine(sy);
      for (int dx = 0; dx < dw; ++dx) {
        const std::uint8_t* p = row + bytesPerPixel * static_cast<std::size_t>(centreX[static_cast<std::size_t>(dx)]);
        to[dx] = kOpaque | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
      }
    } else {
      for (int dx = 0; dx < dw; ++dx) {
        to[dx] = kOpaque | ColorToRowPixel(picture.GetPixel(centreX[static_cast<std::size_t>(dx)], sy));
      }
    }
  }
}

}  // namespace

QImage StretchPicture(const TBitmap& picture, QSize size) {
  const int dw = size.width();
  const int dh = size.height();
  QImage out(std::max(dw, 0), std::max(dh, 0), QImage::Format_RGB32);
  if (out.isNull()) return out;
  if (picture.Empty()) {
    out.fill(Qt::white);
    return out;
  }
  if (!picture.Monochrome()) {
    FillNearest(picture, out);
    return out;
  }
  const int sw = picture.Width();
  const int sh = picture.Height();

  // One bit per pixel: black must not vanish when the picture is reduced (a
  // thin black line on white stays visible), so each target pixel looks at
  // every source pixel it covers. The covered rows are merged bitwise first,
  // then each target pixel tests its run of bits.
  const std::vector<std::uint32_t> table = picture.ColorTable();
  const bool black0 = (table[0] & 0xFFFFFFu) == kBlackRowPixel;
  const bool black1 = (table[1] & 0xFFFFFFu) == kBlackRowPixel;
  if (black0 == black1) {  // no black to keep, or nothing else
    FillNearest(picture, out);
    return out;
  }
  const int blackBit = black0 ? 0 : 1;
  const std::uint32_t other = table[black0 ? 1 : 0] | kOpaque;

  std::vector<int> firstX(static_cast<std::size_t>(dw));
  std::vector<int> endX(static_cast<std::size_t>(dw));
  for (int dx = 0; dx < dw; ++dx) {
    firstX[static_cast<std::size_t>(dx)] = FirstCovered(dx, dw, sw);
    endX[static_cast<std::size_t>(dx)] = EndCovered(dx, dw, sw);
  }
  const std::size_t bytes = (static_cast<std::size_t>(sw) + 7) / 8;
  std::vector<std::uint8_t> merged(bytes);
  for (int dy = 0; dy < dh; ++dy) {
    const int y0 = FirstCovered(dy, dh, sh);
    const int y1 = EndCovered(dy, dh, sh);
    std::copy_n(picture.ScanLine(y0), bytes, merged.begin());
    for (int y = y0 + 1; y < y1; ++y) {
      const std::uint8_t* row = picture.ScanLine(y);
      // A black bit anywhere in the column must survive: AND keeps a 0, OR a 1.
      if (blackBit == 0) {
        for (std::size_t i = 0; i < bytes; ++i) merged[i] &= row[i];
      } else {
        for (std::size_t i = 0; i < bytes; ++i) merged[i] |= row[i];
      }
    }
    auto* to = reinterpret_cast<std::uint32_t*>(out.scanLine(dy));
    for (int dx = 0; dx < dw; ++dx) {
      const bool black = AnyBitIs(merged.data(), firstX[static_cast<std::size_t>(dx)],
                                  endX[static_cast<std::size_t>(dx)], blackBit);
      to[dx] = black ? (kBlackRowPixel | kOpaque) : other;
    }
  }
  return out;
}

TImage::TImage(QWidget* parent) : QWidget(parent) { setFocusPolicy(Qt::NoFocus); }

void TImage::SetPicture(const TBitmap& picture) {
  // Build first: a failure leaves the view as it was.
  QImage stretched = StretchPicture(picture, size());
  picture_ = picture;
  stretched_ = std::move(stretched);
  hasPicture_ = true;
  update();
}

void TImage::resizeEvent(QResizeEvent* event) {
  if (hasPicture_ && stretched_.size() != size()) stretched_ = StretchPicture(picture_, size());
  QWidget::resizeEvent(event);
}

void TImage::paintEvent(QPaintEvent*) {
  if (!hasPicture_) return;
  // A hidden view gets its resize event only when shown.
  if (stretched_.size() != size()) stretched_ = StretchPicture(picture_, size());
  QPainter painter(this);
  painter.drawImage(0, 0, stretched_);
}
