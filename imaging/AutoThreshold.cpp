#include "imaging/AutoThreshold.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace imaging {

Histogram MinChannelHistogram(const TBitmap& picture) {
  Histogram histogram{};
  if (picture.Empty()) return histogram;
  std::vector<std::uint32_t> row(static_cast<std::size_t>(picture.Width()));
  for (int y = 0; y < picture.Height(); ++y) {
    picture.DecodeRow(y, row.data());
    for (const std::uint32_t p : row) {
      ++histogram[std::min({p & 0xFFu, (p >> 8) & 0xFFu, (p >> 16) & 0xFFu})];
    }
  }
  return histogram;
}

int OtsuThreshold(const Histogram& histogram) {
  constexpr int kNoSplit = 127;
  std::uint64_t total = 0, sum = 0;
  for (std::size_t v = 0; v < histogram.size(); ++v) {
    total += histogram[v];
    sum += v * histogram[v];
  }
  // With n0 pixels summing to s0 at or below T, the between-class variance
  // times total^2 is (total·s0 - n0·sum)^2 / (n0·n1). The products are exact
  // in long double (64-bit mantissa) up to about 16 million pixels, and equal
  // (n0, s0) give identical values at any size, so the runs of empty bins
  // between peaks tie exactly.
  int best = kNoSplit;
  long double bestScore = -1;
  std::uint64_t n0 = 0, s0 = 0;
  for (int t = 0; t < 255; ++t) {
    n0 += histogram[static_cast<std::size_t>(t)];
    s0 += static_cast<std::uint64_t>(t) * histogram[static_cast<std::size_t>(t)];
    const std::uint64_t n1 = total - n0;
    if (n0 == 0 || n1 == 0) continue;
    const long double d = static_cast<long double>(total) * static_cast<long double>(s0) -
                          static_cast<long double>(n0) * static_cast<long double>(sum);
    const long double score = d * d / (static_cast<long double>(n0) * static_cast<long double>(n1));
    if (score > bestScore) {
      bestScore = score;
      best = t;
    }
  }
  return best;
}

}  // namespace imaging
