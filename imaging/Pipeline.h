#pragma once
// A list of operations run on a picture, each on the result of the one
// before, as the window's arrow chains its commands. The command line's
// conversion of a file and the pipeline fuzzer both run pictures through
// here: a new operation is one entry in Operation::Kind, one case in
// Pipeline.cpp and its option.

#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "imaging/AdaptiveThreshold.h"
#include "imaging/Dither.h"
#include "imaging/Rotate.h"
#include "platform/graphics/TBitmap.h"
#include "platform/sysutils/Progress.h"

namespace imaging {

struct Operation {
  enum class Kind { Threshold, Rotate, Deskew, AdaptiveThreshold, Dither, AutoOrient };
  Kind kind = Kind::Threshold;
  int threshold = 0;        // Threshold: white iff each of r, g, b > threshold
  bool automatic = false;   // Threshold: chosen per picture (Otsu over min(r, g, b))
  RotationAngle angle = 0;  // Rotate: degrees, clockwise (fractions from the command line)
  AdaptiveThresholdParams adaptive{};                  // AdaptiveThreshold (its threads: the settings')
  DitherMethod dither = DitherMethod::FloydSteinberg;  // Dither
  // Deskew: the page turned by minus its skew (FindSkew) about its centre,
  // keeping its size; a page with nothing to measure is left as it is.
  // AutoOrient: the picture turned as its file's orientation tag says
  // (PipelineSettings::orientation; see Orient.h).
};

// Where the last step's rows may go as they are rendered, instead of into a
// picture held whole (a file written band by band, say).
class StreamTarget {
 public:
  virtual ~StreamTarget() = default;
  // A sink for the rows of a width x height 24-bit picture of this format
  // (the display format with the source's resolution), or null where the
  // result must be held whole after all.
  virtual RotatedRowSink* Open(int width, int height, const TBitmapFormat& format) = 0;
  // Every row has been handed to the sink.
  virtual void Finish() = 0;
};

struct PipelineSettings {
  int threads = 1;                  // for the rotation's bands
  TColor background = clBlack;        // the corners a rotation uncovers
  TColor deskewBackground = clWhite;  // the corners a straightened page uncovers
  // Told what a step found for itself: "threshold 128", "skew 0.35 degrees".
  std::function<void(const std::string&)> told;
  StreamTarget* target = nullptr;   // takes the last step's rows where it can
  int orientation = 1;              // the source file's orientation tag, for AutoOrient
  // Where the source is still being read by another thread: how many of its
  // rows are done (RowsDone.h). A dither or an adaptive threshold first takes
  // them as they come; any other first step waits for the whole source.
  const std::atomic<int>* sourceRows = nullptr;
};

// The operations in order on source, each on the result of the one before (an
// empty list gives source itself). Each result keeps its source's resolution
// (a quarter turn swaps its axes), so that a 300 dpi scan stays one. Nothing when the last step went into
// settings.target. Progress as each command reports it, back to 0 after each.
std::optional<TBitmap> RunOperations(const TBitmap& source, std::span<const Operation> operations,
                                     ProgressSink& progress, const PipelineSettings& settings);

// Whether the operations look at nothing of a source pixel but its darkest
// channel, min(R, G, B): a threshold or a dither comes first (after an
// orientation, which moves pixels whole). Such a source may be read as grey
// of that value, with the same results.
bool SeesOnlyDarkest(std::span<const Operation> operations);

}  // namespace imaging
