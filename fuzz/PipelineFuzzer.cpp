// Fuzz target: what bmpfx-cli and the window do with a file, in memory. The
// input's last six bytes are parameters: the order (bit 0: turn first, then
// threshold; else threshold, then turn; bits 1 and 2: a scan operation run on
// the result, see ScanStep), the threshold, and the angle (a little-endian
// 32-bit value, any value); the bytes before them are the BMP file. The
// picture is read and the two operations run through the pipeline the CLI
// uses, checked against the steps run one by one with the reference turn
// routine; the turn's rows are also streamed as the CLI streams them into a
// file, from two threads. The final picture is encoded; the encoding must
// read back as the same picture. Then, as the window allows, the threshold is
// applied from the picture as loaded onto that result of another size.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/FuzzTargets.h"
#include "imaging/Pipeline.h"
#include "imaging/Rotate.h"
#include "imaging/RotateReference.h"
#include "imaging/Threshold.h"
#include "platform/formats/BmpCodec.h"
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

// The Rotate step as the routine defines it, for checking.
TBitmap ReferenceTurn(const TBitmap& source, int angle, ProgressSink& progress) {
  const imaging::RotatedExtent extent = imaging::RotatedSize(source.Width(), source.Height(), angle);
  TBitmap reference(extent.width, extent.height, TBitmapFormat::Display());
  imaging::rotation::DrawRotatedReference(reference, 0, 0, angle, source, clBlack, progress);
  return reference;
}

bool SameBytes(const TBitmap& a, const TBitmap& b) {
  return a.Width() == b.Width() && a.Height() == b.Height() && a.BitCount() == b.BitCount() &&
         a.ImageSize() == b.ImageSize() && (a.ImageSize() == 0 || std::memcmp(a.Bits(), b.Bits(), a.ImageSize()) == 0);
}

// The last step's rows as the CLI streams them into a file from two threads:
// each row must arrive once, with the bytes of the picture held whole.
class StreamedRows : public imaging::StreamTarget, public imaging::RotatedRowSink {
 public:
  explicit StreamedRows(const TBitmap& want) : want_(want), seen_(static_cast<std::size_t>(want.Height()), 0) {}
  imaging::RotatedRowSink* Open(int width, int height, const TBitmapFormat& /*format*/) override {
    if (width != want_.Width() || height != want_.Height()) Finding("the streamed turn has the wrong size");
    return this;
  }
  void Finish() override { finished_ = true; }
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
    return finished_ && std::all_of(seen_.begin(), seen_.end(), [](char s) { return s == 1; });
  }

 private:
  const TBitmap& want_;
  std::vector<char> seen_;
  std::mutex lock_;
  bool finished_ = false;
};

// One of the scan operations (none, the adaptive threshold, a dither or the
// deskew) run through the pipeline on source, and the form of its result.
void ScanStep(const TBitmap& source, int which, int value, ProgressSink& progress) {
  if (which == 0) return;
  imaging::Operation op;
  if (which == 1) {
    op.kind = imaging::Operation::Kind::AdaptiveThreshold;
    op.adaptive.sensitivity = value % 101;
  } else if (which == 2) {
    op.kind = imaging::Operation::Kind::Dither;
    op.dither = (value & 1) != 0 ? imaging::DitherMethod::Atkinson : imaging::DitherMethod::FloydSteinberg;
  } else {
    op.kind = imaging::Operation::Kind::Deskew;
  }
  imaging::PipelineSettings settings;
  settings.threads = 2;
  const std::optional<TBitmap> out = imaging::RunOperations(source, std::span(&op, 1), progress, settings);
  if (!out || out->Width() != source.Width() || out->Height() != source.Height()) {
    Finding("a scan operation changed the picture's size");
  }
  if (which != 3 && out->BitCount() != 1) Finding("a black-and-white operation gave more than one bit");
}

}  // namespace

void fuzz::PipelineOne(const std::uint8_t* data, std::size_t size) {
  if (size < kParameterBytes) return;
  const std::size_t fileSize = size - kParameterBytes;
  const bool turnFirst = (data[fileSize] & 1) != 0;
  const int thresholdValue = data[fileSize + 1];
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
  const imaging::Operation threshold{imaging::Operation::Kind::Threshold, thresholdValue};
  const imaging::Operation turn{imaging::Operation::Kind::Rotate, 0, false, angle};
  const std::vector<imaging::Operation> operations =
      turnFirst ? std::vector{turn, threshold} : std::vector{threshold, turn};

  // What the chain must give, step by step: each turn by the routine as
  // defined, each threshold onto a copy of its source (the arrow).
  TBitmap expected = loaded;
  TBitmap turned;
  for (const imaging::Operation& op : operations) {
    if (op.kind == imaging::Operation::Kind::Rotate) {
      expected = ReferenceTurn(expected, angle, progress);
      turned = expected;
    } else {
      TBitmap result = expected;
      imaging::Effect(expected, result, thresholdValue, progress);
      if (result.BitCount() != 1 || result.Width() != expected.Width() || result.Height() != expected.Height()) {
        Finding("the threshold's result has the wrong form");
      }
      expected = result;
    }
  }
  const std::optional<TBitmap> chained = imaging::RunOperations(loaded, operations, progress, {});
  if (!chained || !SameBytes(*chained, expected)) Finding("the chain differs from its steps run by the routine");
  const TBitmap& result = *chained;
  if (result.Width() != extent.width || result.Height() != extent.height) Finding("the chain ended in the wrong size");

  // The chain up to the turn, which then ends it, streamed into a target.
  {
    StreamedRows streamed(turned);
    imaging::PipelineSettings settings;
    settings.threads = 2;
    settings.target = &streamed;
    const std::span<const imaging::Operation> upToTurn(operations.data(), turnFirst ? 1 : 2);
    if (imaging::RunOperations(loaded, upToTurn, progress, settings) || !streamed.Complete()) {
      Finding("the streamed turn left rows out");
    }
  }

  const std::vector<std::uint8_t> encoded = EncodeBmp(result);
  const TBitmap again = DecodeBmp(encoded.data(), encoded.size());
  if (again.Width() != result.Width() || again.Height() != result.Height() || again.BitCount() != result.BitCount() ||
      again.ImageSize() != result.ImageSize() ||
      std::memcmp(again.Bits(), result.Bits(), result.ImageSize()) != 0) {
    Finding("the encoded picture reads back as another");
  }

  // The scan operations on the chain's result, chosen by bits 1 and 2 of the
  // order byte: each keeps the size; the thresholds give one bit per pixel.
  ScanStep(result, (data[fileSize] >> 1) & 3, thresholdValue, progress);

  // The window's Effect reads the source and writes into the result whatever
  // its size: here the picture as loaded onto the turned one.
  TBitmap onto = result;
  imaging::Effect(loaded, onto, thresholdValue, progress);
  if (onto.BitCount() != 1 || onto.Width() != extent.width || onto.Height() != extent.height) {
    Finding("the threshold onto the result changed its form");
  }
}
