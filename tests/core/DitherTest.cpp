// --dither: the tones of the source kept in black and white, on every input
// form and size.

#include "imaging/Dither.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/graphics/TBitmap.h"

namespace {

using imaging::DitherMethod;
using imaging::DitherPicture;

bool IsWhite(const TBitmap& mono, int x, int y) { return (mono.ScanLine(y)[x >> 3] & (0x80 >> (x & 7))) != 0; }

// A 24-bit picture of grey(x, y) in its smallest channel (the others lighter,
// as colour would have them).
template <typename Grey>
TBitmap Picture(int w, int h, Grey grey) {
  TBitmap p(w, h, TBitmapFormat::Display());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int v = grey(x, y);
      std::uint8_t* px = p.ScanLine(y) + 3 * x;
      px[0] = static_cast<std::uint8_t>(v);
      px[1] = static_cast<std::uint8_t>(std::min(255, v + 40));
      px[2] = static_cast<std::uint8_t>(std::min(255, v + 90));
    }
  }
  return p;
}

// Mean |block mean of result - block mean of source| over b x b blocks, in
// percent of full scale.
template <typename Grey>
double BlockError(const TBitmap& result, Grey grey, int b) {
  double total = 0;
  int blocks = 0;
  for (int by = 0; by + b <= result.Height(); by += b) {
    for (int bx = 0; bx + b <= result.Width(); bx += b) {
      double source = 0, dithered = 0;
      for (int y = by; y < by + b; ++y) {
        for (int x = bx; x < bx + b; ++x) {
          source += grey(x, y);
          dithered += IsWhite(result, x, y) ? 255 : 0;
        }
      }
      total += std::abs(source - dithered) / (b * b) / 255 * 100;
      ++blocks;
    }
  }
  return total / blocks;
}

// Error diffusion as written down: a whole table of errors (in sixteenths),
// each pixel's shares added where they fall and dropped past the edges, rows
// walked in turn left to right and right to left.
template <typename Grey>
std::vector<bool> LiteralFloydSteinberg(int w, int h, Grey grey) {
  std::vector<int> error(static_cast<std::size_t>(w) * (h + 1), 0);
  std::vector<bool> white(static_cast<std::size_t>(w) * h);
  auto add = [&](int x, int y, int share) {
    if (x >= 0 && x < w) error[static_cast<std::size_t>(y) * w + x] += share;
  };
  for (int y = 0; y < h; ++y) {
    const int step = y % 2 == 0 ? 1 : -1;
    for (int i = 0, x = step > 0 ? 0 : w - 1; i < w; ++i, x += step) {
      const int v = grey(x, y) + ((error[static_cast<std::size_t>(y) * w + x] + 8) >> 4);
      white[static_cast<std::size_t>(y) * w + x] = v >= 128;
      const int e = v >= 128 ? v - 255 : v;
      add(x + step, y, 7 * e);
      add(x - step, y + 1, 3 * e);
      add(x, y + 1, 5 * e);
      add(x + step, y + 1, e);
    }
  }
  return white;
}

// The rows as diffused (errors carried in registers, each written once) are
// the literal rule's, at widths around a byte and on either walk.
TEST(Dither, FloydSteinbergIsTheLiteralRule) {
  std::uint32_t seed = 7;
  const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) % 256; };
  for (const int w : {1, 2, 7, 8, 9, 16, 61}) {
    std::vector<int> values(static_cast<std::size_t>(w) * 9);
    for (int& v : values) v = static_cast<int>(next());
    auto grey = [&](int x, int y) { return values[static_cast<std::size_t>(y) * w + x]; };
    const std::vector<bool> expected = LiteralFloydSteinberg(w, 9, grey);
    const TBitmap got = DitherPicture(Picture(w, 9, grey));
    for (int y = 0; y < 9; ++y) {
      for (int x = 0; x < w; ++x) {
        EXPECT_EQ(IsWhite(got, x, y), expected[static_cast<std::size_t>(y) * w + x]) << w << ": " << x << "," << y;
      }
    }
  }
}

TEST(Dither, FlatGreysKeepTheirLevel) {
  for (const int level : {0, 1, 16, 64, 100, 128, 173, 230, 254, 255}) {
    auto grey = [level](int, int) { return level; };
    const TBitmap result = DitherPicture(Picture(203, 101, grey));
    ASSERT_EQ(result.BitCount(), 1);
    // Over the whole picture, within half a percent; block by block within
    // what 64 pixels of black and white can hold plus the diffusion's spread.
    double whites = 0;
    for (int y = 0; y < 101; ++y) {
      for (int x = 0; x < 203; ++x) whites += IsWhite(result, x, y);
    }
    EXPECT_NEAR(whites / (203 * 101) * 255, level, 255 * 0.005) << level;
    EXPECT_LT(BlockError(result, grey, 8), 4.0) << level;
    if (level == 0 || level == 255) {
      EXPECT_EQ(whites, level == 0 ? 0 : 203 * 101) << level;
    }
  }
}

// A photograph's mean local grey: a smooth scene with edges.
TEST(Dither, PhotographKeepsLocalGrey) {
  auto grey = [](int x, int y) {
    const double v = 128 + 90 * std::sin(x / 37.0) * std::cos(y / 23.0) + (x > 150 && y > 90 ? 30 : -20);
    return static_cast<int>(std::clamp(v, 0.0, 255.0));
  };
  const TBitmap source = Picture(320, 240, grey);
  EXPECT_LT(BlockError(DitherPicture(source), grey, 8), 2.0);
  EXPECT_LT(BlockError(DitherPicture(source, DitherMethod::Atkinson), grey, 8), 6.0);  // it drops a quarter
}

// Atkinson drops a quarter of each error, so the lightest and darkest greys
// go to white and black; middle greys keep their level.
TEST(Dither, AtkinsonKeepsMiddleGreysAndClipsTheEnds) {
  auto whiteFraction = [](int level) {
    const TBitmap r = DitherPicture(Picture(160, 160, [level](int, int) { return level; }), DitherMethod::Atkinson);
    double n = 0;
    for (int y = 0; y < 160; ++y) {
      for (int x = 0; x < 160; ++x) n += IsWhite(r, x, y);
    }
    return n / (160 * 160);
  };
  EXPECT_NEAR(whiteFraction(128), 0.5, 0.02);
  EXPECT_EQ(whiteFraction(8), 0);
  EXPECT_EQ(whiteFraction(247), 1);
}

// Every stored form of one grey picture dithers alike; odd widths leave the
// last byte's unused bits 0; resolution comes through.
TEST(Dither, FormsAndSizes) {
  auto grey = [](int x, int y) { return (x * 7 + y * 3) % 256; };
  const int w = 37, h = 11;
  const TBitmap expected = DitherPicture(Picture(w, h, grey));
  TBitmapFormat greyTable;
  greyTable.bitCount = 8;
  greyTable.xPelsPerMeter = 11811;  // 300 dpi
  for (std::uint32_t v = 0; v < 256; ++v) greyTable.palette.push_back(v | v << 8 | v << 16);
  TBitmap indexed(w, h, greyTable);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) indexed.ScanLine(y)[x] = static_cast<std::uint8_t>(grey(x, y));
  }
  const TBitmap fromIndexed = DitherPicture(indexed);
  EXPECT_EQ(fromIndexed.Format().xPelsPerMeter, 11811);
  for (int y = 0; y < h; ++y) {
    EXPECT_EQ(std::vector<std::uint8_t>(fromIndexed.ScanLine(y), fromIndexed.ScanLine(y) + fromIndexed.Stride()),
              std::vector<std::uint8_t>(expected.ScanLine(y), expected.ScanLine(y) + expected.Stride()))
        << y;
    EXPECT_EQ(expected.ScanLine(y)[w / 8] & (0xFF >> (w % 8)), 0);
  }
  // A one-bit picture is already dithered: it comes back as it was.
  TBitmap mono(w, h, TBitmapFormat::Monochrome());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (grey(x, y) > 127) mono.ScanLine(y)[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
    }
  }
  for (const DitherMethod method : {DitherMethod::FloydSteinberg, DitherMethod::Atkinson}) {
    const TBitmap again = DitherPicture(mono, method);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) EXPECT_EQ(IsWhite(again, x, y), grey(x, y) > 127) << x << "," << y;
    }
  }
  for (const auto& [sw, sh] : std::vector<std::pair<int, int>>{{1, 1}, {1, 40}, {40, 1}, {2, 3}}) {
    const TBitmap r = DitherPicture(Picture(sw, sh, [](int, int) { return 255; }));
    for (int y = 0; y < sh; ++y) {
      for (int x = 0; x < sw; ++x) EXPECT_TRUE(IsWhite(r, x, y)) << sw << "x" << sh;
    }
  }
  EXPECT_TRUE(DitherPicture(TBitmap()).Empty());
}

}  // namespace
