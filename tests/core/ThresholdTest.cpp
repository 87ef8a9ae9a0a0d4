#include "imaging/Threshold.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/graphics/TBitmap.h"
#include "platform/sysutils/Progress.h"

namespace {

using imaging::ApplyThreshold;
using imaging::PrepareThresholdResult;

// Records each position the sweep moves the progress to.
class RecordingProgress : public ProgressSink {
 public:
  std::vector<int> positions;

 protected:
  void Changed() override { positions.push_back(Position()); }
};

// The result in the form the command gives it before a sweep that fails (an
// empty source): one-bit and table images become direct colour.
void ConvertResult(TBitmap& result) { PrepareThresholdResult(result, TBitmap()); }

TBitmap Threshold(const TBitmap& source, TBitmap result, int t) {
  ProgressSink progress;
  progress.SetMax(std::max(0, source.Width() - 1));
  ConvertResult(result);
  return ApplyThreshold(source, result, t, progress);
}

// The effect done the slow way, from the drawing surface's pixel reads and
// writes: every source pixel written into a copy of the result that can hold
// any colour, then the reduction to one bit per pixel.
TBitmap ReferenceThreshold(const TBitmap& source, TBitmap result, int t) {
  result.SetPixelFormat(TPixelFormat::pf32bit);
  for (int x = 0; x < source.Width(); ++x) {
    for (int y = 0; y < source.Height(); ++y) {
      const TColor c = source.GetPixel(x, y);
      const bool white = static_cast<int>(c & 0xFF) > t && static_cast<int>((c >> 8) & 0xFF) > t &&
                         static_cast<int>((c >> 16) & 0xFF) > t;
      result.SetPixel(x, y, white ? clWhite : clBlack);
    }
  }
  result.SetMonochrome(true);
  return result;
}

// Same size, the one-bit form a saved file needs, and the same bytes in every
// row, padding included.
void ExpectSameOneBitImage(const TBitmap& actual, const TBitmap& expected) {
  ASSERT_EQ(actual.Width(), expected.Width());
  ASSERT_EQ(actual.Height(), expected.Height());
  const TBitmapFormat& f = actual.Format();
  EXPECT_EQ(f.bitCount, 1);
  EXPECT_EQ(f.palette, (std::vector<std::uint32_t>{0x00000000u, 0x00FFFFFFu}));
  EXPECT_EQ(f.clrUsed, 2u);
  EXPECT_FALSE(f.topDown);
  EXPECT_FALSE(f.coreHeader);
  EXPECT_EQ(f.xPelsPerMeter, 0);
  ASSERT_EQ(actual.ImageSize(), expected.ImageSize());
  for (int y = 0; y < actual.Height(); ++y) {
    ASSERT_EQ(std::memcmp(actual.ScanLine(y), expected.ScanLine(y), actual.Stride()), 0) << "row " << y;
  }
}

TBitmap Filled24(int width, int height, TColor color) {
  TBitmap b(width, height, TBitmapFormat::Display());
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) b.SetPixel(x, y, color);
  return b;
}

TColor Rgb(int r, int g, int b) { return static_cast<TColor>(r | (g << 8) | (b << 16)); }

// Component levels around the thresholds the tests use, so that both outcomes
// and the ties occur often.
constexpr int kLevels[] = {0, 1, 100, 180, 181, 254, 255};

// Each pixel's channels at random levels, the bits outside the masks random.
void FillDirect(TBitmap& b, std::uint32_t redMask, std::uint32_t greenMask, std::uint32_t blueMask,
                std::mt19937& rng) {
  const int bytes = b.BitCount() / 8;
  auto channel = [&](std::uint32_t mask) {
    const int shift = std::countr_zero(mask);
    const std::uint64_t max = mask >> shift;
    const std::uint64_t level = rng() % 3 == 0 ? rng() % 256 : static_cast<std::uint64_t>(kLevels[rng() % 7]);
    return static_cast<std::uint32_t>((level * max + 127) / 255) << shift;
  };
  for (int y = 0; y < b.Height(); ++y) {
    std::uint8_t* row = b.ScanLine(y);
    for (int x = 0; x < b.Width(); ++x) {
      const std::uint32_t p = (static_cast<std::uint32_t>(rng()) & ~(redMask | greenMask | blueMask)) |
                              channel(redMask) | channel(greenMask) | channel(blueMask);
      std::memcpy(row + static_cast<std::size_t>(bytes) * x, &p, static_cast<std::size_t>(bytes));
    }
  }
}

void FillRandomBytes(TBitmap& b, std::mt19937& rng) {
  for (int y = 0; y < b.Height(); ++y) {
    std::uint8_t* row = b.ScanLine(y);
    for (std::size_t i = 0; i < b.Stride(); ++i) row[i] = static_cast<std::uint8_t>(rng());
  }
}

std::vector<std::uint32_t> RandomTable(int entries, std::mt19937& rng) {
  std::vector<std::uint32_t> table;
  for (int i = 0; i < entries; ++i) {
    std::uint32_t c = 0;
    for (int shift = 0; shift < 24; shift += 8) c |= static_cast<std::uint32_t>(kLevels[rng() % 7]) << shift;
    table.push_back(c);
  }
  return table;
}

// One stored form of a source picture.
struct SourceForm {
  std::string name;
  TBitmapFormat format;
  std::uint32_t redMask, greenMask, blueMask;  // 0: indexed, filled with random indices
};

void PrintTo(const SourceForm& form, std::ostream* os) { *os << form.name; }

TBitmapFormat Indexed(int bitCount, std::vector<std::uint32_t> palette) {
  TBitmapFormat f;
  f.bitCount = bitCount;
  f.clrUsed = static_cast<std::uint32_t>(palette.size());
  f.palette = std::move(palette);
  return f;
}

TBitmapFormat Direct(int bitCount, bool bitfields = false, std::uint32_t r = 0, std::uint32_t g = 0,
                     std::uint32_t b = 0) {
  TBitmapFormat f;
  f.bitCount = bitCount;
  f.bitfields = bitfields;
  f.redMask = r;
  f.greenMask = g;
  f.blueMask = b;
  return f;
}

std::vector<SourceForm> SourceForms() {
  std::mt19937 rng(7);
  TBitmapFormat topDown = Direct(24);
  topDown.topDown = true;
  std::vector<std::uint32_t> noWhite = RandomTable(200, rng);  // indices 200..255 lie past the table
  for (auto& c : noWhite) {
    if (c == 0xFFFFFF) c = 0xFFFFFE;
  }
  return {
      {"OneBitColoured", Indexed(1, {0x00B4FFFF, 0x00C8E6FA}), 0, 0, 0},
      {"OneBitColouredSwapped", Indexed(1, {0x00C8E6FA, 0x0020F0F0}), 0, 0, 0},
      {"FourBit", Indexed(4, RandomTable(16, rng)), 0, 0, 0},
      {"EightBitWithoutWhite", Indexed(8, noWhite), 0, 0, 0},
      {"Sixteen555", Direct(16), 0x7C00, 0x03E0, 0x001F},
      {"Sixteen565", Direct(16, true, 0xF800, 0x07E0, 0x001F), 0xF800, 0x07E0, 0x001F},
      {"TwentyFour", Direct(24), 0xFF0000, 0xFF00, 0xFF},
      {"TwentyFourTopDown", topDown, 0xFF0000, 0xFF00, 0xFF},
      {"ThirtyTwo", Direct(32), 0xFF0000, 0xFF00, 0xFF},
      {"ThirtyTwoFieldsRGBX", Direct(32, true, 0xFF000000, 0xFF0000, 0xFF00), 0xFF000000, 0xFF0000, 0xFF00},
      {"ThirtyTwoFields101010", Direct(32, true, 0x3FF00000, 0xFFC00, 0x3FF), 0x3FF00000, 0xFFC00, 0x3FF},
      {"ThirtyTwoFieldsScattered", Direct(32, true, 0x0F0F0000, 0xF0F00000, 0xFFFF), 0x0F0F0000, 0xF0F00000, 0xFFFF},
  };
}

class ThresholdEachSourceForm : public ::testing::TestWithParam<SourceForm> {};

// Every stored form against the slow reference, on widths that leave partly
// used bytes and vector blocks, for thresholds at both ends and at the levels
// the pictures hold.
TEST_P(ThresholdEachSourceForm, MatchesPixelByPixelReference) {
  const SourceForm& form = GetParam();
  std::mt19937 rng(42);
  for (int width : {1, 7, 9, 16, 33, 50}) {
    TBitmap source(width, 3, form.format);
    if (form.redMask == 0) {
      FillRandomBytes(source, rng);
    } else {
      FillDirect(source, form.redMask, form.greenMask, form.blueMask, rng);
    }
    for (int t : {0, 1, 100, 180, 254, 255}) {
      SCOPED_TRACE("width " + std::to_string(width) + ", t " + std::to_string(t));
      ExpectSameOneBitImage(Threshold(source, source, t), ReferenceThreshold(source, source, t));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, ThresholdEachSourceForm, ::testing::ValuesIn(SourceForms()),
                         [](const auto& info) { return info.param.name; });

// The rule on single colours, in the two direct forms that have their own
// fast paths, on a width that uses both the block loop and the tail.
TEST(Threshold, EachComponentMustBeStrictlyAboveThreshold) {
  struct Case {
    TColor color;
    int t;
    bool white;
  };
  const Case cases[] = {
      {Rgb(180, 180, 180), 180, false}, {Rgb(181, 181, 181), 180, true},  {Rgb(180, 181, 181), 180, false},
      {Rgb(181, 180, 181), 180, false}, {Rgb(181, 181, 180), 180, false}, {Rgb(255, 255, 255), 255, false},
      {Rgb(255, 255, 255), 254, true},  {Rgb(1, 1, 1), 0, true},          {Rgb(0, 5, 5), 0, false},
      {Rgb(5, 0, 5), 0, false},         {Rgb(5, 5, 0), 0, false},
  };
  for (const Case& c : cases) {
    for (int bitCount : {24, 32}) {
      SCOPED_TRACE("color " + std::to_string(c.color) + " t " + std::to_string(c.t) + " bits " +
                   std::to_string(bitCount));
      TBitmap source = Filled24(37, 2, c.color);
      source.SetPixelFormat(bitCount == 32 ? TPixelFormat::pf32bit : TPixelFormat::pf24bit);
      const TBitmap out = Threshold(source, source, c.t);
      for (int x = 0; x < 37; ++x) ASSERT_EQ(out.GetPixel(x, 1), c.white ? clWhite : clBlack) << x;
    }
  }
}

TEST(Threshold, PureRedIsBlackAndPureBlackAndWhiteStayForEveryThreshold) {
  const TBitmap red = Filled24(20, 2, Rgb(255, 0, 0));
  TBitmap blackAndWhite(37, 3, TBitmapFormat::Display());
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 37; ++x) blackAndWhite.SetPixel(x, y, (x * 7 + y * 3) % 5 < 2 ? clWhite : clBlack);
  for (int t = 0; t <= 255; ++t) {
    SCOPED_TRACE("t " + std::to_string(t));
    const TBitmap redOut = Threshold(red, red, t);
    const TBitmap bwOut = Threshold(blackAndWhite, blackAndWhite, t);
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 37; ++x) {
        if (x < 20 && y < 2) {
          ASSERT_EQ(redOut.GetPixel(x, y), clBlack);
        }
        // At 255 nothing can be above the threshold, white included.
        ASSERT_EQ(bwOut.GetPixel(x, y), t == 255 ? clBlack : blackAndWhite.GetPixel(x, y));
      }
    }
  }
}

// A result of another size (after a rotation): what the source does not cover
// keeps its colour and turns white only when exactly white; what the result
// does not cover is dropped. Applying the effect again gives the same picture,
// since the covered part comes from the source alone. Preparing the result
// with the source in view leaves it as it is and gives the same picture.
TEST(Threshold, ResultOfAnotherSize) {
  std::mt19937 rng(3);
  TBitmap source(9, 3, Direct(24));
  FillDirect(source, 0xFF0000, 0xFF00, 0xFF, rng);

  const TColor keptColors[] = {clWhite, 0xFEFFFF, 0xFFFFFE, clBlack, 0x808080, 0xFFFF00};
  TBitmap bigger24(20, 6, Direct(24));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 20; ++x) bigger24.SetPixel(x, y, keptColors[(x + 2 * y) % 6]);
  // A table image, with exact white and colours near it in its table.
  TBitmap bigger8(21, 5, Indexed(8, {0xFFFFFF, 0xFFFEFF, 0x000000, 0xFFFFFE, 0x123456}));
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 21; ++x) bigger8.ScanLine(y)[x] = static_cast<std::uint8_t>((x + y) % 6);
  TBitmap bigger1(19, 4, Indexed(1, {0xFFFFFF, 0x000000}));
  FillRandomBytes(bigger1, rng);
  TBitmap smaller(5, 2, Direct(24));
  TBitmap tallNarrow(4, 7, Direct(32));
  FillDirect(tallNarrow, 0xFF0000, 0xFF00, 0xFF, rng);

  for (const TBitmap* result : {&bigger24, &bigger8, &bigger1, &smaller, &tallNarrow}) {
    SCOPED_TRACE(std::to_string(result->Width()) + "x" + std::to_string(result->Height()));
    const TBitmap once = Threshold(source, *result, 150);
    ExpectSameOneBitImage(once, ReferenceThreshold(source, *result, 150));
    ExpectSameOneBitImage(Threshold(source, once, 150), once);

    TBitmap unconverted = *result;
    PrepareThresholdResult(unconverted, source);
    EXPECT_TRUE(unconverted.SharesPixelsWith(*result));
    ProgressSink progress;
    progress.SetMax(source.Width() - 1);
    ExpectSameOneBitImage(ApplyThreshold(source, unconverted, 150, progress), once);
  }
}

TEST(Threshold, ProgressVisitsEachSourceColumnOnceInOrder) {
  const TBitmap source = Filled24(33, 2, clWhite);
  for (int resultWidth : {33, 9, 40}) {
    RecordingProgress progress;
    progress.SetMax(32);
    progress.SetPosition(32);  // so that the first step, to 0, shows as a change
    progress.positions.clear();
    TBitmap result = Filled24(resultWidth, 2, clBlack);
    ConvertResult(result);
    ApplyThreshold(source, result, 180, progress);
    std::vector<int> expected;
    for (int x = 0; x < 33; ++x) expected.push_back(x);
    EXPECT_EQ(progress.positions, expected) << "result width " << resultWidth;
    EXPECT_EQ(progress.Max(), 32);
  }
}

TEST(Threshold, EmptyResultStaysEmpty) {
  const TBitmap source = Filled24(4, 4, clWhite);
  const TBitmap out = Threshold(source, TBitmap(), 10);
  EXPECT_TRUE(out.Empty());
}

// Direct-colour results are left alone, and so shared with the source they
// were copied from; one-bit and table images become 24-bit direct colour
// showing the same picture.
TEST(PrepareThresholdResult, ConvertsOnlyImagesThatCannotHoldWhiteAndBlack) {
  std::mt19937 rng(11);
  struct Case {
    const char* name;
    TBitmapFormat format;
    int bitCountAfter;
  };
  const Case cases[] = {
      {"one bit", Indexed(1, {0x0000FF, 0xFFFFFF}), 24},
      {"four bit", Indexed(4, RandomTable(16, rng)), 24},
      {"eight bit", Indexed(8, RandomTable(100, rng)), 24},
      {"sixteen", Direct(16), 16},
      {"sixteen 565", Direct(16, true, 0xF800, 0x07E0, 0x001F), 16},
      {"twenty-four", Direct(24), 24},
      {"thirty-two", Direct(32), 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBitmap source(13, 3, c.format);
    FillRandomBytes(source, rng);
    TBitmap result = source;
    ConvertResult(result);
    EXPECT_EQ(result.BitCount(), c.bitCountAfter);
    EXPECT_EQ(result.SharesPixelsWith(source), c.bitCountAfter == c.format.bitCount);
    if (c.bitCountAfter != c.format.bitCount) {
      EXPECT_TRUE(result.Format().palette.empty());
      EXPECT_FALSE(result.Format().bitfields);
    }
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 13; ++x) ASSERT_EQ(result.GetPixel(x, y), source.GetPixel(x, y)) << x << "," << y;

    // With an empty source the sweep will fail at the progress range, and
    // the result stays in the form it was given here.
    TBitmap beforeFailure = source;
    PrepareThresholdResult(beforeFailure, TBitmap());
    EXPECT_EQ(beforeFailure.BitCount(), c.bitCountAfter);
  }
}

}  // namespace
