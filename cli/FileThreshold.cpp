/*
 * Thresholds a BMP band by band: each band of stored rows is read into a reused bitmap, reduced,
 * and its rows copied into a full-height monochrome result. Only that result is held whole, and it
 * is saved after the last band.
 */
#include "cli/FileThreshold.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "imaging/Threshold.h"
#include "platform/formats/BmpFile.h"
#include "platform/graphics/TBitmap.h"

namespace {
// Rows read at a time: a band of at most this many bytes, which stays in the
// processor's caches.
constexpr std::size_t kBandBytes = 512 * 1024;
}  // namespace

bool ThresholdFile(const std::string& input, int threshold, const std::string& output, ProgressSink& progress) {
  const std::unique_ptr<BmpRowFile> file = BmpRowFile::Open(input);
  if (!file) return false;
  const int width = file->Width();
  const int height = file->Height();
  const TBitmapFormat& format = file->Format();
  const std::size_t stride = TBitmap::StrideFor(width, format.bitCount);
  // At 30000 bytes a row a band is 17 rows; a row wider than the limit still gets one.
  const int band = static_cast<int>(std::clamp<std::size_t>(kBandBytes / stride, 1, static_cast<std::size_t>(height)));
  TBitmap rows(width, band, format);
  TBitmap result(width, height, TBitmapFormat::Monochrome());
  const std::size_t resultStride = result.Stride();
  progress.SetMax(width - 1);
  for (int top = 0; top < height; top += band) {
    const int count = std::min(band, height - top);
    // The last band may be shorter; its bitmap must have exactly count rows for the stored order
    // to fit.
    if (count < band) rows = TBitmap(width, count, format);
    // Picture rows [top, top + count), as the file stores them.
    const int firstStored = format.topDown ? top : height - top - count;
    // Bottom-up, 100 rows, band 17: the first band is stored rows 83 to 99.
    file->ReadStoredRows(static_cast<std::size_t>(firstStored), static_cast<std::size_t>(count), rows.MutableBits());
    const TBitmap reduced = imaging::ThresholdPicture(rows, threshold);
    for (int y = 0; y < count; ++y) std::memcpy(result.ScanLine(top + y), reduced.ScanLine(y), resultStride);
  }
  for (int x = 0; x < width; ++x) progress.SetPosition(x);
  progress.SetPosition(0);
  // An exception while reading leaves output untouched.
  WriteBmpFile(result, output);
  return true;
}
