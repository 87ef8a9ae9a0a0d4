#include "imaging/Skew.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

#include "imaging/SkewInk.h"
#include "imaging/SkewProfile.h"

// Coarse to fine, each stage on the map that suits it (figures from
// bench/skew's generated pages and ../shared/scan/skew):
//  1. a sweep over +-kMaxSkew in whole degrees on a map of about 75 cells an
//     inch for an A4 page, each of four side-by-side bands profiled on its
//     own: a band's peak is four times as wide as the page's, so whole
//     degrees cannot step over it;
//  2. the best few peaks refined in quarter degrees on the same map;
//  3. the best of those refined on the map of about 150 cells an inch, counted
//     along it, in tenths and then fortieths of a degree with a parabola
//     through the best three. Each half of the page is profiled on its own:
//     two columns whose lines do not line up pull a whole-width profile off
//     by up to 0.12 deg, while narrower bands drift towards 0 deg on small
//     angles (a line drawn at 0.2 deg is flat for 290 pixels at a time), and
//     halves were best on both sets (mean error 0.007-0.009 deg against
//     0.006-0.019 whole and 0.020-0.028 in quarters).

namespace imaging {
namespace {

constexpr int kFineCells = 1400;   // the fine map's longer side, at most about
constexpr int kCoarseCells = 900;  // maps longer than this are halved for stages 1-2
constexpr int kCoarseStrip = 16;
constexpr int kFineStrip = 32;
constexpr int kSweepBands = 4;
constexpr int kFineBands = 2;
constexpr double kSweepStep = 1.0;
constexpr double kMediumStep = 0.25;
constexpr int kMediumSteps = 2;  // either way of a sweep's peak: half a sweep step
constexpr double kFineStep = 0.1;
constexpr double kFinestStep = 0.025;
// Steps either way: the tenths climb on from an end, the fortieths must
// reach past the tenths' parabola (two each way lost 0.05 deg on a page).
constexpr int kFineSteps = 2;
constexpr int kFinestSteps = 3;
constexpr int kCandidates = 3;
constexpr int kMaxClimbs = 4;
// Less ink than this share of the cells is a blank page.
constexpr double kMinInkShare = 0.001;
// Text lines, of at most a fifteenth of the page's height each, needed in one
// half of the page at least: a ruled frame, a photograph's dark parts make
// one or two tall runs.
constexpr int kMinLines = 3;
constexpr int kMaxLineDivisor = 15;
// The confidence 1 - median/best sweep score below which no direction stands
// out: text pages score 0.79-0.96, photographs 0.08-0.65.
constexpr double kMinConfidence = 0.7;

double Slope(double degrees) { return std::tan(degrees * std::numbers::pi / 180); }

struct Sample {
  double angle;
  double score;
};

// The best of scores at centre + i * step, i in -n..n, moved to the top of
// the parabola through it and its neighbours. edge tells whether the best was
// an end of the range; known, when given, is the score at centre.
template <typename ScoreAt>
Sample Refine(double centre, double step, int n, ScoreAt scoreAt, bool* edge = nullptr, const double* known = nullptr) {
  std::vector<double> s;
  for (int i = -n; i <= n; ++i) s.push_back(i == 0 && known != nullptr ? *known : scoreAt(centre + i * step));
  const auto best = static_cast<int>(std::max_element(s.begin(), s.end()) - s.begin());
  double angle = centre + (best - n) * step;
  if (best > 0 && best < 2 * n) {
    const double a = s[static_cast<std::size_t>(best - 1)], b = s[static_cast<std::size_t>(best)],
                 c = s[static_cast<std::size_t>(best + 1)];
    const double curve = a - 2 * b + c;
    if (curve < 0) angle += step * 0.5 * (a - c) / curve;
  }
  if (edge != nullptr) *edge = best == 0 || best == 2 * n;
  return {angle, s[static_cast<std::size_t>(best)]};
}

// Text lines in a profile: runs of rows above half the mean of the rows that
// hold ink, no taller than maxHeight.
int CountLines(const std::vector<float>& profile, int maxHeight) {
  double sum = 0;
  int rows = 0;
  for (const float v : profile) {
    if (v > 0) {
      sum += v;
      ++rows;
    }
  }
  if (rows == 0) return 0;
  const double level = 0.5 * sum / rows;
  int lines = 0, height = 0;
  for (const float v : profile) {
    if (v > level) {
      ++height;
      continue;
    }
    if (height > 0 && height <= maxHeight) ++lines;
    height = 0;
  }
  return lines;
}

// Stage 1: the sweep's scores, every kSweepStep degrees.
std::vector<Sample> Sweep(const StripProfiles& profiles) {
  std::vector<Sample> swept;
  const int steps = static_cast<int>(std::lround(kMaxSkew / kSweepStep));
  for (int i = -steps; i <= steps; ++i) {
    swept.push_back({i * kSweepStep, profiles.Score(Slope(i * kSweepStep), kSweepBands)});
  }
  return swept;
}

// Stage 2: the sweep's highest local maxima, each refined; the best of them.
Sample BestPeak(const std::vector<Sample>& swept, const StripProfiles& profiles) {
  std::vector<Sample> peaks;
  for (std::size_t i = 0; i < swept.size(); ++i) {
    const bool left = i == 0 || swept[i].score >= swept[i - 1].score;
    const bool right = i + 1 == swept.size() || swept[i].score >= swept[i + 1].score;
    if (left && right) peaks.push_back(swept[i]);
  }
  std::sort(peaks.begin(), peaks.end(), [](const Sample& a, const Sample& b) { return a.score > b.score; });
  if (peaks.size() > kCandidates) peaks.resize(kCandidates);
  Sample best{0, -1};
  const auto score = [&](double a) { return profiles.Score(Slope(a), kSweepBands); };
  for (const Sample& p : peaks) {
    // A peak of the sweep is within half a step of the true one, unless the
    // scores are uneven near it: then the range moves on, scored afresh.
    bool edge = true;
    Sample m = p;
    for (int climb = 0; climb < kMaxClimbs && edge; ++climb) {
      m = climb == 0 ? Refine(p.angle, kMediumStep, kMediumSteps, score, &edge, &p.score)
                     : Refine(m.angle, kMediumStep, kMediumSteps, score, &edge);
    }
    if (m.score > best.score) best = m;
  }
  return best;
}

// Stage 3, on profiles counted along the stage-2 angle: tenths (moving on
// while the best is at an end of the range), then fortieths.
double FineAngle(const StripProfiles& profiles, double start) {
  const auto score = [&](double a) { return profiles.Score(Slope(a), kFineBands); };
  Sample rough{start, 0};
  bool edge = true;
  for (int climb = 0; climb < kMaxClimbs && edge; ++climb) {
    rough = Refine(rough.angle, kFineStep, kFineSteps, score, &edge);
  }
  return Refine(rough.angle, kFinestStep, kFinestSteps, score).angle;
}

double Median(std::vector<Sample> samples) {
  const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end(),
                   [](const Sample& a, const Sample& b) { return a.score < b.score; });
  return middle->score;
}

Skew NotMeasured(std::string_view reason) {
  Skew skew;
  skew.reason = reason;
  return skew;
}

}  // namespace

int SkewReduction(int width, int height) { return std::max(1, std::max(width, height) / kFineCells); }

Skew FindSkew(const TBitmap& picture) {
  if (picture.Empty()) return NotMeasured(kSkewBlank);
  return FindSkew(FindInk(picture, SkewReduction(picture.Width(), picture.Height())));
}

Skew FindSkew(const InkMap& fine) {
  Skew skew;
  if (fine.ink.size() == 0 || static_cast<double>(fine.count) < kMinInkShare * static_cast<double>(fine.ink.size())) {
    return NotMeasured(kSkewBlank);
  }
  const bool halve = std::max(fine.width, fine.height) > kCoarseCells;
  const double maxSlope = Slope(kMaxSkew + 1);
  const StripProfiles sweepProfiles(fine, halve, kCoarseStrip, 0, maxSlope);
  const std::vector<Sample> swept = Sweep(sweepProfiles);
  const Sample peak = BestPeak(swept, sweepProfiles);
  const double best = std::max_element(swept.begin(), swept.end(), [](const Sample& a, const Sample& b) {
                        return a.score < b.score;
                      })->score;
  skew.confidence = best > 0 ? std::clamp(1 - Median(swept) / best, 0.0, 1.0) : 0;
  if (skew.confidence < kMinConfidence) return NotMeasured(kSkewNoDirection);
  const StripProfiles fineProfiles(fine, false, kFineStrip, Slope(peak.angle), maxSlope);
  const double angle = std::clamp(FineAngle(fineProfiles, peak.angle), -kMaxSkew, kMaxSkew);
  int lines = 0;
  for (const std::vector<float>& p : fineProfiles.Profiles(Slope(angle), kFineBands)) {
    lines = std::max(lines, CountLines(p, fine.height / kMaxLineDivisor));
  }
  if (lines < kMinLines) return NotMeasured(kSkewNoLines);
  skew.angle = angle;
  return skew;
}

}  // namespace imaging
