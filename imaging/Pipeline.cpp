#include "imaging/Pipeline.h"

#include "imaging/AutoThreshold.h"
#include "imaging/Orient.h"
#include "imaging/Threshold.h"

namespace imaging {

namespace {

// The last step's turn rendered straight into the target, band by band.
// False, with nothing done, where the target takes no rows or the source is
// empty (the turn then fails as the command does).
bool RotateIntoTarget(const TBitmap& source, const Operation& op, ProgressSink& progress,
                      const PipelineSettings& settings) {
  if (settings.target == nullptr || source.Empty()) return false;
  const RotatedExtent extent = RotatedSize(source.Width(), source.Height(), op.angle);
  RotatedRowSink* sink = settings.target->Open(extent.width, extent.height);
  if (sink == nullptr) return false;
  StreamRotated(op.angle, source, settings.background, progress, *sink, settings.threads);
  progress.SetPosition(0);
  settings.target->Finish();
  return true;
}

}  // namespace

std::optional<TBitmap> RunOperations(const TBitmap& source, std::span<const Operation> operations,
                                     ProgressSink& progress, const PipelineSettings& settings) {
  // The window's arrow copies the result over the source: each step starts
  // from a result that is the source's copy.
  TBitmap current = source;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const Operation& op = operations[i];
    const bool last = i + 1 == operations.size();
    TBitmap result = current;
    switch (op.kind) {
      case Operation::Kind::Threshold: {
        int threshold = op.threshold;
        if (op.automatic) {
          threshold = OtsuThreshold(MinChannelHistogram(current));
          if (settings.chosen) settings.chosen(threshold);
        }
        Effect(current, result, threshold, progress);
        break;
      }
      case Operation::Kind::Rotate:
        if (last && RotateIntoTarget(current, op, progress, settings)) return std::nullopt;
        Rotate(current, result, op.angle, progress, settings.threads, settings.background);
        break;
      case Operation::Kind::AutoOrient: result = Orient(current, settings.orientation); break;
    }
    current = std::move(result);
  }
  return current;
}

}  // namespace imaging
