#include "imaging/SkewProfile.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>

#include "imaging/CpuFeatures.h"

namespace imaging {
namespace {

// Rows a strip's counts may move beyond the map at either end, besides the
// shifts themselves: the two bins a shifted count is shared between.
constexpr int kSpareBins = 3;

// The three weights of a count's rows, before, at and after its own.
struct Weights {
  float before, at, after;
};

// out[i] += the weights times counts[i + 2], [i + 1] and [i], i < n: the
// counts made floats once into c (n + 2 of them) rather than each three times,
// then gathered rather than scattered, so that the loop vectorises.
[[gnu::always_inline]] inline void SpreadRows(const std::uint8_t* counts, int n, Weights w, float* c, float* out) {
  for (int i = 0; i < n + 2; ++i) c[i] = static_cast<float>(counts[i]);
  for (int i = 0; i < n; ++i) out[i] += w.before * c[i + 2] + w.at * c[i + 1] + w.after * c[i];
}

void Spread(const std::uint8_t* counts, int n, Weights w, float* c, float* out) { SpreadRows(counts, n, w, c, out); }

// The same in 8 lanes, where the processor has them: the same products and
// sums in the same order (no fused multiply-add), so the same scores.
[[gnu::target("avx2")]] void SpreadAvx2(const std::uint8_t* counts, int n, Weights w, float* c, float* out) {
  SpreadRows(counts, n, w, c, out);
}

}  // namespace

StripProfiles::StripProfiles(const InkMap& map, bool halved, int stripWidth, double baseSlope, double maxSlope) {
  const int width = halved ? (map.width + 1) / 2 : map.width, height = halved ? (map.height + 1) / 2 : map.height;
  stripWidth = std::clamp(std::min(stripWidth, width), 1, 255);
  strips_ = (width + stripWidth - 1) / stripWidth;
  centreX_ = (width - 1) / 2.0;
  margin_ = static_cast<int>(std::ceil(centreX_ * maxSlope + stripWidth * std::fabs(baseSlope))) + kSpareBins;
  bins_ = height + 2 * margin_;
  counts_.assign(static_cast<std::size_t>(strips_) * static_cast<std::size_t>(bins_), std::uint8_t{0});
  stripCentre_.resize(static_cast<std::size_t>(strips_));
  // Each strip as runs of columns whose cells land the same number of rows
  // from their own along the base slope through the strip's centre: a run's
  // cells of a row are counted together (a whole strip is one run for slopes
  // under one row across it).
  struct Run {
    int x0, x1, offset;
  };
  std::vector<std::vector<Run>> runs(static_cast<std::size_t>(strips_));
  for (int k = 0; k < strips_; ++k) {
    const int x0 = k * stripWidth, x1 = std::min(width, x0 + stripWidth);
    const double centre = (x0 + x1 - 1) / 2.0;
    stripCentre_[static_cast<std::size_t>(k)] = centre;
    for (int x = x0; x < x1; ++x) {
      const int offset = margin_ - static_cast<int>(std::lround((x - centre) * baseSlope));
      std::vector<Run>& r = runs[static_cast<std::size_t>(k)];
      if (r.empty() || r.back().offset != offset) r.push_back({x, x, offset});
      r.back().x1 = x + 1;
    }
  }
  std::vector<std::uint8_t> halvedRow(halved ? static_cast<std::size_t>(width) : 0);
  for (int y = 0; y < height; ++y) {
    if (halved) HalvedRow(map, y, halvedRow.data());
    const std::uint8_t* row = halved ? halvedRow.data() : map.Row(y);
    for (int k = 0; k < strips_; ++k) {
      std::uint8_t* counts = counts_.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(bins_) + y;
      for (const Run& r : runs[static_cast<std::size_t>(k)]) {
        unsigned sum = 0;
        for (int x = r.x0; x < r.x1; ++x) sum += row[x];
        counts[r.offset] = static_cast<std::uint8_t>(counts[r.offset] + sum);
      }
    }
  }
  first_.assign(static_cast<std::size_t>(strips_), bins_);
  last_.assign(static_cast<std::size_t>(strips_), -1);
  for (int k = 0; k < strips_; ++k) {
    const std::uint8_t* counts = counts_.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(bins_);
    for (int b = 0; b < bins_; ++b) {
      if (counts[b] == 0) continue;
      first_[static_cast<std::size_t>(k)] = std::min(first_[static_cast<std::size_t>(k)], b);
      last_[static_cast<std::size_t>(k)] = b;
    }
  }
}

StripProfiles::Span StripProfiles::AddShifted(int strip, double slope, std::vector<float>& into,
                                              std::vector<float>& scratch) const {
  // Each count is spread over three rows by the quadratic B-spline: unlike
  // sharing it between two rows, that blurs by the same amount at every
  // fraction of a row, so that slopes whose shifts happen to be whole rows
  // (slope 0 above all) do not score sharper than their neighbours.
  const std::size_t k = static_cast<std::size_t>(strip);
  if (last_[k] < 0) return {bins_, -1};
  const double shift = -(stripCentre_[k] - centreX_) * slope;
  const double nearest = std::round(shift);
  const auto d = static_cast<float>(shift - nearest);
  const float before = 0.5F * (0.5F - d) * (0.5F - d), at = 0.75F - d * d, after = 0.5F * (0.5F + d) * (0.5F + d);
  // Rows first - 2 .. last + 2: the counts are zero one row either side of
  // the rows that hold ink.
  const int from = first_[k] - 2, to = last_[k] + 2;
  scratch.resize(static_cast<std::size_t>(to - from + 1));
  const auto offset = static_cast<int>(nearest);
  (Cpu().avx2 ? SpreadAvx2 : Spread)(counts_.data() + k * static_cast<std::size_t>(bins_) + from, to - from - 1,
                                     {before, at, after}, scratch.data(), into.data() + offset + from + 1);
  return {from + 1 + offset, to - 1 + offset};
}

StripProfiles::Span StripProfiles::GroupProfile(double slope, int group, int groups, std::vector<float>& profile,
                                                std::vector<float>& scratch) const {
  profile.assign(static_cast<std::size_t>(bins_), 0.0F);
  Span all{bins_, -1};
  for (int k = group * strips_ / groups; k < (group + 1) * strips_ / groups; ++k) {
    const Span span = AddShifted(k, slope, profile, scratch);
    all = {std::min(all.first, span.first), std::max(all.last, span.last)};
  }
  return all;
}

double StripProfiles::Score(double slope, int groups) const {
  groups = std::clamp(groups, 1, std::max(1, strips_));
  std::vector<float> profile, scratch;
  double score = 0;
  for (int g = 0; g < groups; ++g) {
    const Span span = GroupProfile(slope, g, groups, profile, scratch);
    // Only the rows that may hold counts, and their neighbours, differ; four
    // sums side by side, so that each add need not wait for the one before.
    const float* p = profile.data();
    double sums[4] = {0, 0, 0, 0};
    const int b0 = std::max(1, span.first), b1 = std::min(bins_ - 1, span.last + 1);
    int b = b0;
    for (; b + 3 <= b1; b += 4) {
      for (int j = 0; j < 4; ++j) {
        const double d = static_cast<double>(p[b + j]) - static_cast<double>(p[b + j - 1]);
        sums[j] += d * d;
      }
    }
    for (; b <= b1; ++b) {
      const double d = static_cast<double>(p[b]) - static_cast<double>(p[b - 1]);
      sums[0] += d * d;
    }
    score += (sums[0] + sums[1]) + (sums[2] + sums[3]);
  }
  return score;
}

std::vector<std::vector<float>> StripProfiles::Profiles(double slope, int groups) const {
  groups = std::clamp(groups, 1, std::max(1, strips_));
  std::vector<std::vector<float>> profiles(static_cast<std::size_t>(groups));
  std::vector<float> scratch;
  for (int g = 0; g < groups; ++g) GroupProfile(slope, g, groups, profiles[static_cast<std::size_t>(g)], scratch);
  return profiles;
}

}  // namespace imaging
