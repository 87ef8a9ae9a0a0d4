#include "imaging/Dither.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "imaging/AdaptiveThreshold.h"
#include "platform/graphics/RowsDone.h"

// One thread, one pass from the top: each row needs the errors of the row
// above, so rows cannot be shared out, and a 24-megapixel photograph takes
// about 60 ms here (bench/binarize --dither), a third of what reading a JPEG
// of it takes. Errors are whole numbers scaled by the weights' denominator, added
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

// What a pixel brings to its sum: its value scaled by the weights'
// denominator, the errors from the rows above, the rounding.
template <int Shift>
inline int Own(int value, int errorsAbove) {
  return (value << Shift) + errorsAbove + (1 << (Shift - 1));
}

// A row's bits gathered a byte at a time in a register, walked either way,
// each byte stored once it is whole (or the row ends).
class RowBits {
 public:
  explicit RowBits(std::uint8_t* out) : out_(out) {}
  void Put(int x, int white, bool lastOfByte) {
    byte_ |= static_cast<unsigned>(white) << (7 - (x & 7));
    if (lastOfByte) {
      out_[x >> 3] = static_cast<std::uint8_t>(byte_);
      byte_ = 0;
    }
  }

 private:
  std::uint8_t* out_;
  unsigned byte_ = 0;
};

// Weights 7 right, 3 below left, 5 below, 1 below right (/16); Step +1
// walks left to right, -1 right to left, the weights mirrored. Without a
// branch: in mid greys white and black follow no pattern the processor could
// learn. Each error of the row below is written once, when its last share is
// known: the shares still to come ride in two registers. What the next pixel
// waits for, seven times this one's error, is worked out beside the error
// itself (24 MP: 67 ms against 80 ms with branches and sums in memory).
template <int Step>
void FloydSteinbergRow(const std::uint8_t* values, int width, ErrorRow& here, ErrorRow& below, std::uint8_t* out) {
  int ahead = 0;        // 7 · the error of the pixel before, for this one
  int belowBefore = 0;  // below[x - Step] so far: 5 · e(x - Step) + e(x - 2 Step)
  int belowHere = 0;    // below[x] so far: e(x - Step)
  RowBits bits(out);
  const int first = Step > 0 ? 0 : width - 1;
  const int last = Step > 0 ? width - 1 : 0;
  for (int i = 0, x = first; i < width; ++i, x += Step) {
    const int sum = Own<4>(values[x], here[x]) + ahead;
    const int value = sum >> 4;
    const int white = -(sum >= (kMiddle << 4) ? 1 : 0);  // all ones or none
    ahead = 7 * value - ((7 * kWhite) & white);
    const int e = value - (kWhite & white);
    bits.Put(x, white & 1, x == last || (Step > 0 ? (x & 7) == 7 : (x & 7) == 0));
    below[x - Step] = belowBefore + 3 * e;
    belowBefore = belowHere + 5 * e;
    belowHere = e;
  }
  below[last] = belowBefore;
  below[last + Step] = belowHere;
}

// 1/8 to the next two pixels, to three below and one two rows down.
void AtkinsonRow(const std::uint8_t* values, int width, ErrorRow& here, ErrorRow& below, ErrorRow& twoBelow,
                 std::uint8_t* out) {
  int next = 0, afterNext = 0;  // errors owed to x + 1 and x + 2
  RowBits bits(out);
  for (int x = 0; x < width; ++x) {
    const int sum = Own<3>(values[x], here[x]) + next;
    const int value = sum >> 3;
    const int white = -(sum >= (kMiddle << 3) ? 1 : 0);
    const int e = value - (kWhite & white);
    bits.Put(x, white & 1, x == width - 1 || (x & 7) == 7);
    next = afterNext + e;
    afterNext = e;
    below[x - 1] += e;
    below[x] += e;
    below[x + 1] += e;
    twoBelow[x] += e;
  }
}

}  // namespace

TBitmap DitherPicture(const TBitmap& source, DitherMethod method, const std::atomic<int>* rowsDone) {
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
    if (rowsDone != nullptr && !WaitForRows(*rowsDone, y + 1)) throw SourceNotRead();
    const std::uint8_t* value = reader.Row(y, values.data());
    std::uint8_t* out = result.ScanLine(y);
    if (method == DitherMethod::FloydSteinberg) {
      // Every error of the row below is written, none added to.
      if (y % 2 == 0) {
        FloydSteinbergRow<1>(value, width, *here, *below, out);
      } else {
        FloydSteinbergRow<-1>(value, width, *here, *below, out);
      }
    } else {
      AtkinsonRow(value, width, *here, *below, *twoBelow, out);
      here->Clear();
    }
    std::swap(here, below);      // the row below is next
    std::swap(below, twoBelow);  // and the cleared one is two below it
  }
  return result;
}

}  // namespace imaging
