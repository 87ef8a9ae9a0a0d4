// Fuzz target: what bmpfx-cli and the window do with a file, in memory. The
// input's last six bytes are parameters: the order (bit 0: turn first, then
// threshold; else threshold, then turn), the threshold, and the angle (a
// little-endian 32-bit value, any value); the bytes before them are the BMP
// file. The picture is read, the two operations run one on the other's result
// as the CLI chains them (each turn checked against the reference routine,
// and its rows as the CLI streams them into a file from two threads),
// and the final picture is encoded; the encoding must read back as the same
// picture. Then, as the window allows, the threshold is applied from the
// picture as loaded onto that result of another size.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "fuzz/FuzzTargets.h"
#include "imaging/Rotate.h"
#include "imaging/RotateReference.h"
#include "imaging/Threshold.h"
#include "platform/graphics/BmpCodec.h"
#include "platform/graphics/TBitmap.h"
#include "platform/sysutils/Exceptions.h"
#include "platform/sysutils/Progress.h"

namespace {

// Pictures above this many pixels (source or turned) are skipped: they are
// legal but would only spend the fuzzer's time.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 20;
constexpr std::size_t kParameterBytes = 6;

// A finding: says which check failed and ends the process.
[[noreturn]] void Finding(const char* what) {
  std::fprintf(stderr, "pipeline: %s\n", what);
  std::abort();
}

std::uint64_t Pixels(int width, int height) {
  return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
}

int RotatedWidth(const TBitmap& b, int angle) { return imaging::RotatedSize(b.Width(), b.Height(), angle).width; }
int RotatedHeight(const TBitmap& b, int angle) { return imaging::RotatedSize(b.Width(), b.Height(), angle).height; }

// The Rotate step as bmpfx-cli runs it, checked against the routine as
// defined.
void Rotate(const TBitmap& source, TBitmap& result, int angle, ProgressSink& progress) {
  imaging::Rotate(source, result, angle, progress);
  const imaging::RotatedExtent extent = imaging::RotatedSize(source.Width(), source.Height(), angle);
  // The fast routines must give exactly the bytes of the routine as defined.
  TBitmap reference(extent.width, extent.height, TBitmapFormat::Display());
  imaging::rotation::DrawRotatedReference(reference, 0, 0, angle, source, clBlack, progress);
  if (reference.ImageSize() != result.ImageSize() ||
      (result.ImageSize() != 0 && std::memcmp(reference.Bits(), result.Bits(), result.ImageSize()) != 0)) {
    Finding("the turn differs from the reference routine");
  }
  // So must the rows the CLI streams into a file from two threads, each row
  // arriving once.
  if (source.Empty()) return;
  class StreamedRows : public imaging::RotatedRowSink {
   public:
    explicit StreamedRows(const TBitmap& want) : want_(want), seen_(static_cast<std::size_t>(want.Height()), 0) {}
    void Rows(int first, int count, const std::uint8_t* rows) override {
      const std::lock_guard<std::mutex> hold(lock_);
      for (int i = 0; i < count; ++i) {
        const int r = first + count - 1 - i;
        if (seen_[static_cast<std::size_t>(r)]++ != 0 ||
            std::memcmp(rows + static_cast<std::size_t>(i) * want_.Stride(), want_.ScanLine(r), want_.Stride()) != 0) {
          Finding("a streamed row arrived twice or differs from the reference");
        }
      }
    }
    [[nodiscard]] bool Complete() const {
      for (const char s : seen_) {
        if (s != 1) return false;
      }
      return true;
    }

   private:
    const TBitmap& want_;
    std::vector<char> seen_;
    std::mutex lock_;
  } streamed(reference);
  imaging::StreamRotated(angle, source, clBlack, progress, streamed, 2);
  if (!streamed.Complete()) Finding("a streamed row never arrived");
}

}  // namespace

void fuzz::PipelineOne(const std::uint8_t* data, std::size_t size) {
  if (size < kParameterBytes) return;
  const std::size_t fileSize = size - kParameterBytes;
  const bool turnFirst = (data[fileSize] & 1) != 0;
  const int threshold = data[fileSize + 1];
  std::uint32_t angleBits = 0;
  std::memcpy(&angleBits, data + fileSize + 2, 4);
  const auto angle = static_cast<std::int32_t>(angleBits);

  TBitmap loaded;
  try {
    loaded = DecodeBmp(data, fileSize);
  } catch (const EReadError&) {
    return;
  } catch (const EInvalidGraphic&) {
    return;
  } catch (const EOutOfResources&) {
    return;
  }
  if (loaded.Empty() || Pixels(loaded.Width(), loaded.Height()) > kMaxPixels) return;
  const imaging::RotatedExtent extent = imaging::RotatedSize(loaded.Width(), loaded.Height(), angle);
  if (Pixels(extent.width, extent.height) > kMaxPixels) return;

  ProgressSink progress;
  TBitmap source = loaded;
  TBitmap result = source;
  for (int step = 0; step < 2; ++step) {
    if (step == 1) source = result;  // the arrow
    if ((step == 0) == turnFirst) {
      Rotate(source, result, angle, progress);
      if (result.Width() != RotatedWidth(source, angle) || result.Height() != RotatedHeight(source, angle)) {
        Finding("the turn has the wrong size");
      }
    } else {
      imaging::Effect(source, result, threshold, progress);
      if (result.BitCount() != 1 || result.Width() != source.Width() || result.Height() != source.Height()) {
        Finding("the threshold's result has the wrong form");
      }
    }
  }
  if (result.Width() != extent.width || result.Height() != extent.height) Finding("the chain ended in the wrong size");

  const std::vector<std::uint8_t> encoded = EncodeBmp(result);
  const TBitmap again = DecodeBmp(encoded.data(), encoded.size());
  if (again.Width() != result.Width() || again.Height() != result.Height() || again.BitCount() != result.BitCount() ||
      again.ImageSize() != result.ImageSize() ||
      std::memcmp(again.Bits(), result.Bits(), result.ImageSize()) != 0) {
    Finding("the encoded picture reads back as another");
  }

  // The window's Effect reads the source and writes into the result whatever
  // its size: here the picture as loaded onto the turned one.
  imaging::Effect(loaded, result, threshold, progress);
  if (result.BitCount() != 1 || result.Width() != extent.width || result.Height() != extent.height) {
    Finding("the threshold onto the result changed its form");
  }
}
