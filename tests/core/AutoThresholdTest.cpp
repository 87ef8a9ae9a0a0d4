// --threshold auto: Otsu's threshold over min(R, G, B), against the textbook
// formula written out plainly.

#include "imaging/AutoThreshold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "platform/formats/BmpFile.h"

namespace {

// Class probabilities and means for every split, the first largest
// w0·w1·(m0 - m1)^2 winning; -1 when no split has pixels on both sides.
int ReferenceOtsu(const imaging::Histogram& h) {
  double total = 0;
  for (auto n : h) total += static_cast<double>(n);
  int best = -1;
  double bestVariance = -1;
  for (int t = 0; t < 255; ++t) {
    double w0 = 0, sum0 = 0, w1 = 0, sum1 = 0;
    for (int v = 0; v < 256; ++v) {
      const double p = static_cast<double>(h[static_cast<std::size_t>(v)]) / total;
      (v <= t ? w0 : w1) += p;
      (v <= t ? sum0 : sum1) += p * v;
    }
    if (w0 == 0 || w1 == 0) continue;
    const double m0 = sum0 / w0, m1 = sum1 / w1;
    const double variance = w0 * w1 * (m0 - m1) * (m0 - m1);
    if (variance > bestVariance * (1 + 1e-12)) {
      bestVariance = variance;
      best = t;
    }
  }
  return best;
}

// Two bell-shaped peaks of the given centres, spreads and pixel counts.
imaging::Histogram TwoPeaks(int a, double spreadA, double countA, int b, double spreadB, double countB) {
  imaging::Histogram h{};
  for (int v = 0; v < 256; ++v) {
    const double da = (v - a) / spreadA, db = (v - b) / spreadB;
    h[static_cast<std::size_t>(v)] =
        static_cast<std::uint64_t>(std::llround(countA * std::exp(-da * da / 2) + countB * std::exp(-db * db / 2)));
  }
  return h;
}

TEST(AutoThreshold, TwoPeakHistogramsMatchTheTextbook) {
  struct Case {
    int a;
    double spreadA, countA;
    int b;
    double spreadB, countB;
  } cases[] = {
      {40, 10, 5000, 200, 12, 5000},  {30, 5, 1000, 220, 5, 9000},   {100, 20, 8000, 160, 20, 2000},
      {10, 2, 300, 245, 2, 300},      {60, 30, 4000, 190, 8, 40000}, {128, 3, 100, 140, 3, 100},
      {0, 1, 100000, 255, 1, 10},
  };
  for (const Case& c : cases) {
    const imaging::Histogram h = TwoPeaks(c.a, c.spreadA, c.countA, c.b, c.spreadB, c.countB);
    const int t = imaging::OtsuThreshold(h);
    EXPECT_EQ(t, ReferenceOtsu(h)) << c.a << " " << c.b;
    EXPECT_GE(t, c.a) << c.a << " " << c.b;
    EXPECT_LT(t, c.b) << c.a << " " << c.b;
  }
}

// Nothing between two spikes: every split between them is as good, and the
// lowest is taken.
TEST(AutoThreshold, SpikesTakeTheLowestOfEqualSplits) {
  imaging::Histogram h{};
  h[50] = 700;
  h[200] = 300;
  EXPECT_EQ(imaging::OtsuThreshold(h), 50);
  EXPECT_EQ(ReferenceOtsu(h), 50);
}

TEST(AutoThreshold, OneValueOrNoneTakesTheMiddle) {
  imaging::Histogram h{};
  EXPECT_EQ(imaging::OtsuThreshold(h), 127);
  h[255] = 10;
  EXPECT_EQ(imaging::OtsuThreshold(h), 127);
  h.fill(0);
  h[3] = 1;
  EXPECT_EQ(imaging::OtsuThreshold(h), 127);
}

// Every good corpus picture: the histogram of min(R, G, B) read pixel by
// pixel, and the threshold chosen from it.
TEST(AutoThreshold, Corpus) {
  const std::filesystem::path corpus = std::filesystem::path(BMPFX_BMPSUITE_DIR) / "g";
  if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "the BMP corpus is not there: " << corpus;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    SCOPED_TRACE(entry.path().string());
    const TBitmap picture = ReadBmpFile(entry.path().string());
    imaging::Histogram reference{};
    for (int y = 0; y < picture.Height(); ++y) {
      for (int x = 0; x < picture.Width(); ++x) {
        const TColor c = picture.GetPixel(x, y);
        ++reference[std::min({c & 0xFFu, (c >> 8) & 0xFFu, (c >> 16) & 0xFFu})];
      }
    }
    const imaging::Histogram histogram = imaging::MinChannelHistogram(picture);
    EXPECT_EQ(histogram, reference);
    const int expected = ReferenceOtsu(reference);
    EXPECT_EQ(imaging::OtsuThreshold(histogram), expected == -1 ? 127 : expected);
  }
}

}  // namespace
