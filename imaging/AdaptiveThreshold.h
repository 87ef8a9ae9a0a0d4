#pragma once
// A local threshold for scanned and photographed pages, for the command
// line's "--threshold adaptive": the paper's brightness is estimated over the
// page (a high percentile of min(R, G, B) in cells half a window wide, so
// that strokes do not darken it), each pixel is compared with the paper around it, and one cut,
// chosen by Otsu's method over the whole normalised page, separates ink from
// paper. A shadow or a gradient scales paper and ink alike, so it divides out;
// the cut being global keeps faint strokes that a window's statistics lose.
//
// The value classified is min(R, G, B), as for the global rule: coloured ink
// (blue, red) is dark in its smallest channel while tinted paper stays light.
//
// The picture is read a band of rows at a time, three times over; besides the
// one-bit result the work needs a grid of one value per cell and one row of
// values per thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "imaging/SourceRows.h"
#include "platform/graphics/TBitmap.h"

namespace imaging {

struct AdaptiveThresholdParams {
  // The side of the neighbourhood whose paper a pixel is compared with, in
  // pixels; 0 chooses it: a tenth of an inch at the picture's resolution;
  // without one, at the resolution an 11-inch page of the picture's size
  // has (150 to 600 dpi).
  int window = 0;
  // How dark against its paper a pixel must be to become black, from 0
  // (only the darkest ink) to 100 (anything a little darker than the paper);
  // 50, the default, is the cut Otsu's method finds.
  int sensitivity = 50;
  // Worker threads; 0 uses every processor.
  int threads = 0;
  // The AVX2 loops where the processor has them; false keeps to SSE2's,
  // which give the same bytes (the tests compare the two).
  bool wideVectors = true;
};

inline constexpr int kMinAdaptiveWindow = 8;
inline constexpr int kMaxAdaptiveWindow = 4000;

// The one-bit result, in the form ThresholdPicture gives (table entry 0
// black, entry 1 white), with the source's resolution. Where rowsDone is
// given, the source is still being written by another thread, which tells in
// it how many rows are done (RowsDone.h): the paper is measured, and most of
// the cut's histogram counted, on the rows as they come, and the rest waits
// for the last; the failure of that writing ends the work with SourceNotRead.
TBitmap AdaptiveThresholdPicture(const TBitmap& source, const AdaptiveThresholdParams& params = {},
                                 const std::atomic<int>* rowsDone = nullptr);

// The window the defaults choose for a picture.
int DefaultAdaptiveWindow(const TBitmap& source);

// min(R, G, B) of each pixel of a row, as the picture shows it: the value both
// the adaptive threshold and the dither work on. One reader per thread.
class MinChannelRows {
 public:
  explicit MinChannelRows(const TBitmap& picture);
  // Pixels 0..Width()-1 of row y: into out, or where the picture holds
  // them as they are (8-bit grey); the row they are in.
  [[nodiscard]] const std::uint8_t* Row(int y, std::uint8_t* out);

 private:
  const TBitmap& picture_;
  std::array<std::uint8_t, 256> smallestOfIndex_{};
  bool greyRamp_ = false;  // 8-bit rows that are their own values
  std::vector<std::uint32_t> decoded_;
};

}  // namespace imaging
