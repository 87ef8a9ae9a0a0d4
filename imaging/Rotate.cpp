#include "imaging/Rotate.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "imaging/RotateKernel.h"
#include "imaging/RotateReference.h"
#include "platform/graphics/PixelBuffer.h"
#include "platform/sysutils/Processors.h"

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

int RenderThreads() { return std::clamp(AvailableProcessors(), 1, 8); }

namespace {

// Each worker renders its bands into a block laid out as the file stores
// them, and hands it on. One thread at a time hands blocks to the sink: a
// worker that finishes a band while another is writing queues its block and
// goes on to the next band in a fresh one, rather than wait for the writer.
// At most one block more than there are workers is in use.
class StreamTarget : public rotation::BandTarget {
 public:
  StreamTarget(int width, int threads, RotatedRowSink& sink)
      : stride_(TBitmap::StrideFor(width, 24)),
        limit_(static_cast<std::size_t>(threads) + (threads > 1 ? 1 : 0)),
        current_(static_cast<std::size_t>(threads)),
        sink_(sink) {
  }
  [[nodiscard]] int BytesPerPixel() const override { return 3; }
  rotation::BandRows Begin(int worker, int /*first*/, int count) override {
    PixelBuffer* block = nullptr;
    {
      std::unique_lock<std::mutex> hold(lock_);
      freed_.wait(hold, [&] { return !free_.empty() || blocks_.size() < limit_ || failed_; });
      if (!free_.empty()) {
        block = free_.back();
        free_.pop_back();
      } else {
        // After a failed write the queued blocks never come back; the band
        // rendered here is dropped.
        block = &blocks_.emplace_back();
      }
    }
    current_[static_cast<std::size_t>(worker)] = block;
    const std::size_t bytes = static_cast<std::size_t>(count) * stride_;
    // Zero-filled, and rendering never writes the padding.
    if (block->size() < bytes) *block = PixelBuffer(bytes);
    const auto pitch = static_cast<std::ptrdiff_t>(stride_);
    return {block->data() + (count - 1) * pitch, -pitch};
  }
  void End(int worker, int first, int count) override {
    std::unique_lock<std::mutex> hold(lock_);
    queue_.push_back({first, count, current_[static_cast<std::size_t>(worker)]});
    if (writing_ || failed_) return;
    writing_ = true;
    while (!queue_.empty()) {
      const Band band = queue_.front();
      queue_.pop_front();
      hold.unlock();
      try {
        sink_.Rows(band.first, band.count, band.block->data());
      } catch (...) {
        hold.lock();
        writing_ = false;
        failed_ = true;
        freed_.notify_all();
        throw;
      }
      hold.lock();
      free_.push_back(band.block);
      freed_.notify_one();
    }
    writing_ = false;
  }

 private:
  struct Band {
    int first, count;
    PixelBuffer* block;
  };
  const std::size_t stride_;
  const std::size_t limit_;
  std::mutex lock_;
  std::condition_variable freed_;
  std::deque<PixelBuffer> blocks_;  // never moved once made
  std::vector<PixelBuffer*> free_;
  std::deque<Band> queue_;
  std::vector<PixelBuffer*> current_;  // each worker's block
  bool writing_ = false;
  bool failed_ = false;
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
