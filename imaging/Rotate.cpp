#include "imaging/Rotate.h"

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "imaging/RotateKernel.h"
#include "imaging/RotateReference.h"
#include "platform/graphics/PixelBuffer.h"

namespace imaging {

RotatedExtent RotatedSize(int width, int height, int angle) {
  return rotation::Extent(width, height, rotation::AngleTrig(angle));
}

void DrawRotated(TBitmap& target, int x, int y, int angle, const TBitmap& src, TColor bkColor,
                 ProgressSink& progress, int threads) {
  if (!src.Empty() && rotation::DirectApplies(target, x, y, RotatedSize(src.Width(), src.Height(), angle))) {
    rotation::DirectPaths paths;
    paths.threads = threads;
    rotation::DrawRotatedDirect(target, angle, src, bkColor, progress, paths);
  } else {
    rotation::DrawRotatedReference(target, x, y, angle, src, bkColor, progress);
  }
}

void Rotate(const TBitmap& source, TBitmap& result, int angle, ProgressSink& progress, int threads,
            TColor bkColor) {
  const RotatedExtent extent = RotatedSize(source.Width(), source.Height(), angle);
  result = TBitmap(extent.width, extent.height, TBitmapFormat::Display());
  DrawRotated(result, 0, 0, angle, source, bkColor, progress, threads);
  progress.SetPosition(0);
}

int RenderThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::clamp(CPU_COUNT(&set), 1, 8);
}

namespace {

// Each worker renders its bands into a block of its own, laid out as the file
// stores them, and hands them on.
class StreamTarget : public rotation::BandTarget {
 public:
  StreamTarget(int width, int threads, RotatedRowSink& sink)
      : stride_(TBitmap::StrideFor(width, 24)), blocks_(static_cast<std::size_t>(threads)), sink_(sink) {}
  [[nodiscard]] int BytesPerPixel() const override { return 3; }
  rotation::BandRows Begin(int worker, int /*first*/, int count) override {
    PixelBuffer& block = blocks_[static_cast<std::size_t>(worker)];
    const std::size_t bytes = static_cast<std::size_t>(count) * stride_;
    // Zero-filled, and rendering never writes the padding.
    if (block.size() < bytes) block = PixelBuffer(bytes);
    const auto pitch = static_cast<std::ptrdiff_t>(stride_);
    return {block.data() + (count - 1) * pitch, -pitch};
  }
  void End(int worker, int first, int count) override {
    sink_.Rows(first, count, blocks_[static_cast<std::size_t>(worker)].data());
  }

 private:
  std::size_t stride_;
  std::vector<PixelBuffer> blocks_;
  RotatedRowSink& sink_;
};

}  // namespace

void StreamRotated(int angle, const TBitmap& src, TColor bkColor, ProgressSink& progress, RotatedRowSink& sink,
                   int threads) {
  if (src.Empty()) {
    // As DrawRotated: the turned picture has no rows, and the progress range
    // refuses a maximum of -1.
    progress.SetMax(RotatedSize(0, 0, angle).height - 1);
    return;
  }
  const RotatedExtent extent = RotatedSize(src.Width(), src.Height(), angle);
  threads = std::max(threads, 1);
  StreamTarget target(extent.width, threads, sink);
  rotation::DirectPaths paths;
  paths.threads = threads;
  rotation::RenderRotated(target, angle, src, bkColor, progress, paths);
}

}  // namespace imaging
