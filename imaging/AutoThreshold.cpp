#include "imaging/AutoThreshold.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "imaging/AdaptiveThreshold.h"

namespace imaging {

Histogram MinChannelHistogram(const TBitmap& picture) {
  Histogram histogram{};
  if (picture.Empty()) return histogram;
  // Each row's values as the adaptive threshold reads them (a grey picture's
  // where they lie), counted four pixels side by side into four histograms:
  // a page's paper falls in a few values, and counting them one after
  // another in one histogram waits on each count before the next. A 24 MP
  // JPEG page's whole run took 197 ms through the display colours, 140 so.
  constexpr std::size_t kLanes = 4;
  std::array<std::array<std::uint32_t, 256>, kLanes> lanes{};
  MinChannelRows reader(picture);
  std::vector<std::uint8_t> scratch(static_cast<std::size_t>(picture.Width()));
  const auto width = static_cast<std::size_t>(picture.Width());
  const std::size_t foldRows = std::max<std::size_t>(1, (std::size_t{1} << 31) / width);
  for (int y = 0; y < picture.Height(); ++y) {
    const std::uint8_t* values = reader.Row(y, scratch.data());
    std::size_t x = 0;
    for (; x + kLanes <= width; x += kLanes) {
      for (std::size_t i = 0; i < kLanes; ++i) ++lanes[i][values[x + i]];
    }
    for (; x < width; ++x) ++lanes[0][values[x]];
    // Folded in before a lane's counts could pass 32 bits.
    if ((static_cast<std::size_t>(y) + 1) % foldRows == 0 || y + 1 == picture.Height()) {
      for (auto& lane : lanes) {
        for (std::size_t v = 0; v < histogram.size(); ++v) histogram[v] += std::exchange(lane[v], 0);
      }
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
