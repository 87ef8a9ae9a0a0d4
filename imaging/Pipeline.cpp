#include "imaging/Pipeline.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <tuple>
#include <utility>

#include "imaging/AutoThreshold.h"
#include "imaging/Skew.h"
#include "imaging/Orient.h"
#include "imaging/Threshold.h"
#include "platform/graphics/RowsDone.h"

namespace imaging {

namespace {

// The resolution of a step's result: its source's, the axes swapped by a
// quarter turn (fmod is exact).
std::pair<std::int32_t, std::int32_t> ResolutionAfter(const Operation& op, const TBitmapFormat& source,
                                                      int orientation) {
  const long double degrees = op.angle.Degrees();
  const bool quarterTurn = std::fmod(degrees, 180) != 0 && std::fmod(degrees, 90) == 0;
  // Orientations 5 to 8 transpose the picture.
  const bool swapped = (op.kind == Operation::Kind::Rotate && quarterTurn) ||
                       (op.kind == Operation::Kind::AutoOrient && orientation >= 5 && orientation <= 8);
  return swapped ? std::pair{source.yPelsPerMeter, source.xPelsPerMeter}
                 : std::pair{source.xPelsPerMeter, source.yPelsPerMeter};
}

// Degrees to two decimals, as --info shows them.
std::string FormatDegrees(double degrees) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", degrees);
  return text;
}

// A last step's width x height rows rendered by render(sink) straight into
// the target, band by band, with the given resolution. False, with nothing
// done, where there is no target or it takes no rows.
template <class Render>
bool IntoTarget(int width, int height, std::pair<std::int32_t, std::int32_t> resolution, ProgressSink& progress,
                const PipelineSettings& settings, Render&& render) {
  if (settings.target == nullptr) return false;
  TBitmapFormat format = TBitmapFormat::Display();
  std::tie(format.xPelsPerMeter, format.yPelsPerMeter) = resolution;
  RotatedRowSink* sink = settings.target->Open(width, height, format);
  if (sink == nullptr) return false;
  render(*sink);
  progress.SetPosition(0);
  settings.target->Finish();
  return true;
}

// The last step's turn rendered straight into the target. False, with
// nothing done, where it takes no rows or the source is empty (the turn then
// fails as the command does).
bool RotateIntoTarget(const TBitmap& source, const Operation& op, ProgressSink& progress,
                      const PipelineSettings& settings) {
  if (source.Empty()) return false;
  const RotatedExtent extent = RotatedSize(source.Width(), source.Height(), op.angle);
  return IntoTarget(extent.width, extent.height, ResolutionAfter(op, source.Format(), settings.orientation),
                    progress, settings, [&](RotatedRowSink& sink) {
                      StreamRotated(op.angle, source, settings.background, progress, sink, settings.threads);
                    });
}

// The page straightened: turned by minus its skew about its centre, its size
// kept. A black-and-white page on a black or white background stays one bit
// per pixel, so that it is still written as Group 4 or a 1-bit PNG.
// As the last step, a page of more than one bit goes straight into the
// target, band by band, where it takes rows. Nothing when it did.
std::optional<TBitmap> Deskew(const TBitmap& page, bool last, ProgressSink& progress,
                              const PipelineSettings& settings) {
  const Skew skew = FindSkew(page);
  if (settings.told) {
    settings.told(skew.Measured() ? "skew " + FormatDegrees(skew.angle) + " degrees"
                                  : "skew not measured (" + std::string(skew.reason) + ")");
  }
  if (!skew.Measured() || skew.angle == 0) return page;
  if (last && !page.Monochrome() &&
      IntoTarget(page.Width(), page.Height(), {page.Format().xPelsPerMeter, page.Format().yPelsPerMeter}, progress,
                 settings, [&](RotatedRowSink& sink) {
                   StreamRotatedKeepingSize(-skew.angle, page, settings.deskewBackground, progress, sink,
                                            settings.threads);
                 })) {
    return std::nullopt;
  }
  TBitmap result;
  RotateKeepingSize(page, result, -skew.angle, progress, settings.threads, settings.deskewBackground);
  const TColor bk = settings.deskewBackground;
  if (page.Monochrome() && (bk == clBlack || bk == clWhite)) result.SetMonochrome(true);
  return result;
}

}  // namespace

std::optional<TBitmap> RunOperations(const TBitmap& source, std::span<const Operation> operations,
                                     ProgressSink& progress, const PipelineSettings& settings) {
  // The window's arrow copies the result over the source: each step starts
  // from a result that is the source's copy.
  TBitmap current = source;
  // A dither or an adaptive threshold first takes the source's rows as they
  // come; anything else waits for the last.
  const bool streamedFirst = !operations.empty() && (operations.front().kind == Operation::Kind::Dither ||
                                                     operations.front().kind == Operation::Kind::AdaptiveThreshold);
  if (settings.sourceRows != nullptr && !streamedFirst && !WaitForRows(*settings.sourceRows, source.Height())) {
    throw SourceNotRead();
  }
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const Operation& op = operations[i];
    const bool last = i + 1 == operations.size();
    TBitmap result = current;
    switch (op.kind) {
      case Operation::Kind::Threshold: {
        int threshold = op.threshold;
        if (op.automatic) {
          threshold = OtsuThreshold(MinChannelHistogram(current));
          if (settings.told) settings.told("threshold " + std::to_string(threshold));
        }
        Effect(current, result, threshold, progress);
        break;
      }
      case Operation::Kind::Rotate:
        if (last && RotateIntoTarget(current, op, progress, settings)) return std::nullopt;
        Rotate(current, result, op.angle, progress, settings.threads, settings.background);
        break;
      case Operation::Kind::Deskew: {
        std::optional<TBitmap> straightened = Deskew(current, last, progress, settings);
        if (!straightened) return std::nullopt;
        result = std::move(*straightened);
        break;
      }
      case Operation::Kind::AdaptiveThreshold: {
        AdaptiveThresholdParams params = op.adaptive;
        params.threads = settings.threads;
        result = AdaptiveThresholdPicture(current, params, i == 0 ? settings.sourceRows : nullptr);
        break;
      }
      case Operation::Kind::Dither:
        result = DitherPicture(current, op.dither, i == 0 ? settings.sourceRows : nullptr);
        break;
      case Operation::Kind::AutoOrient: result = Orient(current, settings.orientation); break;
    }
    const auto [x, y] = ResolutionAfter(op, current.Format(), settings.orientation);
    result.SetResolution(x, y);
    current = std::move(result);
  }
  return current;
}

bool SeesOnlyDarkest(std::span<const Operation> operations) {
  for (const Operation& op : operations) {
    switch (op.kind) {
      case Operation::Kind::AutoOrient: continue;
      case Operation::Kind::Threshold:
      case Operation::Kind::AdaptiveThreshold:
      case Operation::Kind::Dither: return true;
      case Operation::Kind::Rotate:
      case Operation::Kind::Deskew: return false;
    }
  }
  return false;
}

}  // namespace imaging
