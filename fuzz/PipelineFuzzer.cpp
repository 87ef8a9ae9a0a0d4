// Fuzz target: what bmpfx-cli does with a file, in memory. The input's last
// five bytes choose the threshold (one byte) and the angle (four bytes, any
// 32-bit value); the bytes before them are the BMP file. The picture is read,
// thresholded, the black-and-white result turned, and the turned picture
// encoded; the encoding must read back as the same picture.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "imaging/Progress.h"
#include "imaging/Rotate.h"
#include "imaging/Threshold.h"
#include "platform/graphics/BmpCodec.h"
#include "platform/graphics/TBitmap.h"
#include "platform/sysutils/Exceptions.h"

namespace {

// Pictures above this many pixels (source or turned) are skipped: they are
// legal but would only spend the fuzzer's time.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 20;
constexpr std::size_t kParameterBytes = 5;

std::uint64_t Pixels(int width, int height) {
  return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
}

// The two steps as bmpfx-cli runs them (cli/main.cpp: Effect and Rotate).
void Effect(const TBitmap& source, TBitmap& result, int threshold, ProgressSink& progress) {
  imaging::PrepareThresholdResult(result, source);
  progress.SetMax(source.Width() - 1);
  result = imaging::ApplyThreshold(source, result, threshold, progress);
  progress.SetPosition(0);
}

void Rotate(const TBitmap& source, TBitmap& result, int angle, ProgressSink& progress) {
  const imaging::RotatedExtent extent = imaging::RotatedSize(source.Width(), source.Height(), angle);
  TBitmap rotated;
  rotated.SetWidth(extent.width);
  rotated.SetHeight(extent.height);
  result = std::move(rotated);
  imaging::DrawRotated(result, 0, 0, angle, source, clBlack, progress);
  progress.SetPosition(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kParameterBytes) return 0;
  const std::size_t fileSize = size - kParameterBytes;
  const int threshold = data[fileSize];
  std::uint32_t angleBits = 0;
  std::memcpy(&angleBits, data + fileSize + 1, 4);
  const auto angle = static_cast<std::int32_t>(angleBits);

  TBitmap source;
  try {
    source = DecodeBmp(data, fileSize);
  } catch (const EReadError&) {
    return 0;
  } catch (const EInvalidGraphic&) {
    return 0;
  } catch (const EOutOfResources&) {
    return 0;
  }
  if (source.Empty() || Pixels(source.Width(), source.Height()) > kMaxPixels) return 0;

  ProgressSink progress;
  TBitmap result = source;
  Effect(source, result, threshold, progress);
  if (result.BitCount() != 1 || result.Width() != source.Width() || result.Height() != source.Height()) std::abort();

  source = result;  // the arrow
  const imaging::RotatedExtent extent = imaging::RotatedSize(source.Width(), source.Height(), angle);
  if (Pixels(extent.width, extent.height) > kMaxPixels) return 0;
  Rotate(source, result, angle, progress);
  if (result.Width() != extent.width || result.Height() != extent.height) std::abort();

  const std::vector<std::uint8_t> encoded = EncodeBmp(result);
  if (result.Empty()) {
    if (!encoded.empty()) std::abort();
    return 0;
  }
  const TBitmap again = DecodeBmp(encoded.data(), encoded.size());
  if (again.Width() != result.Width() || again.Height() != result.Height() || again.BitCount() != result.BitCount() ||
      again.ImageSize() != result.ImageSize() ||
      std::memcmp(again.Bits(), result.Bits(), result.ImageSize()) != 0) {
    std::abort();
  }
  return 0;
}
