#include "imaging/Dither.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "imaging/AdaptiveThreshold.h"

// One thread, one pass from the top: each row needs the errors of the row
// above, so rows cannot be shared out, and a 24-megapixel photograph takes
// about 60 ms here (bench/binarize --dither), a fifth of what reading it
// takes. Errors are whole numbers scaled by the weights' denominator, added
// once per pixel: no rounding is lost on the way, only where a pixel reads
// its sum.
//
// Floyd-Steinberg rows alternate direction: walked always left to right,
// the errors pushed down and to the right line up into diagonal worms in
// flat light and dark greys (plain to see at 3 % and 97 % grey); alternating
// breaks them up.

namespace imaging {
namespace {

constexpr int kWhite = 255;
constexpr int kMiddle = 128;  // a pixel whose value and error reach this is white

// Errors of one row, with room for the neighbours past either end.
class ErrorRow {
 public:
  ErrorRow(int width, int margin) : margin_(margin), errors_(static_cast<std::size_t>(width + 2 * margin), 0) {}
  int& operator[](int x) { return errors_[static_cast<std::size_t>(x + margin_)]; }
  void Clear() { std::fill(errors_.begin(), errors_.end(), 0); }

 private:
  int margin_;
  std::vector<int> errors_;
};

inline void SetWhite(std::uint8_t* out, int x) { out[x >> 3] |= static_cast<std::uint8_t>(0x80u >> (x & 7)); }

// The pixel's value with its share of the errors (sum / denominator,
// rounded), whether it becomes white, and the error it passes on.
template <int Shift>
inline int Quantise(int value, int errorSum, std::uint8_t* out, int x) {
  const int v = value + ((errorSum + (1 << (Shift - 1))) >> Shift);
  if (v >= kMiddle) {
    SetWhite(out, x);
    return v - kWhite;
  }
  return v;
}

// Weights 7 right, 3 below left, 5 below, 1 below right (/16); `step` +1
// walks left to right, -1 right to left, the weights mirrored.
void FloydSteinbergRow(const std::uint8_t* values, int width, int step, ErrorRow& here, ErrorRow& below,
                       std::uint8_t* out) {
  int ahead = 0;  // 7 · the error of the pixel before, for this one
  const int first = step > 0 ? 0 : width - 1;
  for (int i = 0, x = first; i < width; ++i, x += step) {
    const int e = Quantise<4>(values[x], here[x] + ahead, out, x);
    ahead = 7 * e;
    below[x - step] += 3 * e;
    below[x] += 5 * e;
    below[x + step] += e;
  }
}

// 1/8 to the next two pixels, to three below and one two rows down.
void AtkinsonRow(const std::uint8_t* values, int width, ErrorRow& here, ErrorRow& below, ErrorRow& twoBelow,
                 std::uint8_t* out) {
  int next = 0, afterNext = 0;  // errors owed to x + 1 and x + 2
  for (int x = 0; x < width; ++x) {
    const int e = Quantise<3>(values[x], here[x] + next, out, x);
    next = afterNext + e;
    afterNext = e;
    below[x - 1] += e;
    below[x] += e;
    below[x + 1] += e;
    twoBelow[x] += e;
  }
}

}  // namespace

TBitmap DitherPicture(const TBitmap& source, DitherMethod method) {
  TBitmapFormat format = TBitmapFormat::Monochrome();
  format.xPelsPerMeter = source.Format().xPelsPerMeter;
  format.yPelsPerMeter = source.Format().yPelsPerMeter;
  TBitmap result(source.Width(), source.Height(), format);
  if (source.Empty()) return result;
  const int width = source.Width();
  MinChannelRows reader(source);
  std::vector<std::uint8_t> values(static_cast<std::size_t>(width));
  // Rows y, y + 1 and y + 2; the margin takes what falls past the edges.
  ErrorRow rows[3] = {ErrorRow(width, 2), ErrorRow(width, 2), ErrorRow(width, 2)};
  ErrorRow* here = &rows[0];
  ErrorRow* below = &rows[1];
  ErrorRow* twoBelow = &rows[2];
  for (int y = 0; y < source.Height(); ++y) {
    reader.Row(y, values.data());
    std::uint8_t* out = result.ScanLine(y);
    if (method == DitherMethod::FloydSteinberg) {
      FloydSteinbergRow(values.data(), width, y % 2 == 0 ? 1 : -1, *here, *below, out);
    } else {
      AtkinsonRow(values.data(), width, *here, *below, *twoBelow, out);
    }
    here->Clear();
    std::swap(here, below);      // the row below is next
    std::swap(below, twoBelow);  // and the cleared one is two below it
  }
  return result;
}

}  // namespace imaging
