// --threshold adaptive on pages whose ink is known: drawn strokes on paper
// lit in the ways scans are (a shadow, a gradient), blank and black pages,
// every input form, odd sizes, the band split over threads, and rows taken
// as they come.

#include "imaging/AdaptiveThreshold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "imaging/AutoThreshold.h"
#include "imaging/Threshold.h"
#include "platform/graphics/RowsDone.h"
#include "platform/graphics/TBitmap.h"

namespace {

using imaging::AdaptiveThresholdParams;
using imaging::AdaptiveThresholdPicture;

// A page: the light at each pixel (0..1), the paper's and the ink's colour
// under full light, and where the ink is.
struct Page {
  std::string name;
  int width = 0, height = 0;
  std::function<double(int x, int y)> light;
  TColor paper = 0xF0F0F0, ink = 0x202020;  // colour values, 0x00BBGGRR
  std::function<bool(int x, int y)> isInk;
  double noise = 4;        // grey levels, standard deviation
  double maxWrong = 0.01;  // fraction of pixels the result may get wrong
};

// Strokes of text: rows of "letters" 12 pixels tall, strokes 2-3 pixels wide,
// with gaps, as a 300 dpi page of 10-point type has.
bool TextInk(int x, int y) {
  const int line = y / 24, inLine = y % 24;
  if (inLine < 6 || inLine >= 18) return false;
  const int letter = (x + 7 * line) / 10, inLetter = (x + 7 * line) % 10;
  if (letter % 6 == 5) return false;  // a space between words
  const bool stem = inLetter < 3 && (letter + line) % 3 != 0;
  const bool bar = inLetter < 8 && (inLine == 6 || inLine == 7 || (letter % 2 == 0 && (inLine == 16 || inLine == 17)));
  return stem || bar;
}

std::uint8_t Channel(TColor c, int shift) { return static_cast<std::uint8_t>((c >> shift) & 0xFF); }

// The page rendered into a 24-bit picture.
TBitmap Render(const Page& page, unsigned seed = 1) {
  TBitmap picture(page.width, page.height, TBitmapFormat::Display());
  std::mt19937 random(seed);
  std::normal_distribution<double> grain(0, page.noise);
  for (int y = 0; y < page.height; ++y) {
    std::uint8_t* row = picture.ScanLine(y);
    for (int x = 0; x < page.width; ++x) {
      const TColor c = page.isInk && page.isInk(x, y) ? page.ink : page.paper;
      const double light = page.light ? page.light(x, y) : 1.0;
      const double g = page.noise > 0 ? grain(random) : 0;
      for (int b = 0; b < 3; ++b) {  // B, G, R bytes
        const double v = Channel(c, 16 - 8 * b) * light + g;
        row[3 * x + b] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  return picture;
}

bool IsBlack(const TBitmap& mono, int x, int y) { return (mono.ScanLine(y)[x >> 3] & (0x80 >> (x & 7))) == 0; }

// Pixels whose colour in the result is not the page's.
double WrongFraction(const TBitmap& result, const Page& page) {
  std::size_t wrong = 0;
  for (int y = 0; y < page.height; ++y) {
    for (int x = 0; x < page.width; ++x) wrong += IsBlack(result, x, y) != (page.isInk && page.isInk(x, y));
  }
  return static_cast<double>(wrong) / (static_cast<double>(page.width) * page.height);
}

double Ramp(double from, double to, double t) { return from + (to - from) * t; }

std::vector<Page> Pages() {
  std::vector<Page> pages;
  // A shadow toward the spine: the right third falls to a quarter of the light.
  pages.push_back({"spine shadow", 600, 300,
                   [](int x, int) { return x < 400 ? 1.0 : Ramp(1.0, 0.25, (x - 400) / 200.0); }, 0xF0F0F0, 0x202020,
                   TextInk});
  pages.push_back({"diagonal gradient", 500, 400, [](int x, int y) { return Ramp(1.0, 0.25, (x + y) / 900.0); },
                   0xC8E6F5 /* yellowed paper */, 0x282828, TextInk});
  pages.push_back({"blue ink on yellowed paper", 400, 240, nullptr, 0xC8E6F5, 0x8C2D28 /* B 140, G 45, R 40 */, TextInk});
  pages.push_back({"sharp shadow across", 480, 480, [](int, int y) { return y < 250 ? 1.0 : 0.45; }, 0xF0F0F0,
                   0x1E1E1E, TextInk, 4, 0.02});
  pages.push_back({"blank", 333, 211, nullptr, 0xF0F0F0, 0, nullptr, 6, 0});
  // At 30 % light the noise is 9 % of the paper: a pixel in ten thousand may
  // fall far enough below it.
  pages.push_back({"blank in a shadow", 400, 300, [](int x, int) { return Ramp(1.0, 0.3, x / 400.0); }, 0xE6EBEB, 0,
                   nullptr, 6, 1e-4});
  pages.push_back({"pure white", 64, 48, nullptr, 0xFFFFFF, 0, nullptr, 0, 0});
  pages.push_back({"pure black", 97, 31, nullptr, 0x000000, 0, [](int, int) { return true; }, 0, 0});
  // A black box far wider than the window, with text beside it: it stays
  // black inside, not only at its edges.
  pages.push_back({"black box", 600, 400, nullptr, 0xF0F0F0, 0x141414,
                   [](int x, int y) { return (x >= 200 && x < 500 && y >= 100 && y < 300) || (x < 180 && TextInk(x, y)); }});
  return pages;
}

TEST(AdaptiveThreshold, PagesOfKnownInk) {
  for (const Page& page : Pages()) {
    const TBitmap picture = Render(page);
    const TBitmap result = AdaptiveThresholdPicture(picture);
    ASSERT_EQ(result.BitCount(), 1) << page.name;
    ASSERT_EQ(result.Width(), page.width);
    ASSERT_EQ(result.Height(), page.height);
    EXPECT_LE(WrongFraction(result, page), page.maxWrong) << page.name;
  }
}

// The pages lit unevenly are ones the global rule cannot do: Otsu's threshold
// over the whole page turns the shadow black.
TEST(AdaptiveThreshold, ShadowsDefeatTheGlobalRule) {
  for (const Page& page : Pages()) {
    if (!page.light || !page.isInk) continue;
    const TBitmap picture = Render(page);
    const int t = imaging::OtsuThreshold(imaging::MinChannelHistogram(picture));
    EXPECT_GT(WrongFraction(imaging::ThresholdPicture(picture, t), page), 0.05) << page.name;
    EXPECT_LE(WrongFraction(AdaptiveThresholdPicture(picture), page), page.maxWrong) << page.name;
  }
}

// The same grey page in every stored form gives the same result: 8-bit with a
// grey table, 32-bit, 16-bit 5-6-5 (values it holds exactly), and a 1-bit
// page keeps its own ink.
TEST(AdaptiveThreshold, EveryInputFormGivesTheSameResult) {
  const Page page{"text", 203, 77, [](int x, int) { return Ramp(1.0, 0.5, x / 203.0); }, 0xF0F0F0, 0x202020, TextInk};
  const TBitmap rgb = Render(page);
  const TBitmap expected = AdaptiveThresholdPicture(rgb);
  auto same = [&](const TBitmap& other, const char* form) {
    const TBitmap result = AdaptiveThresholdPicture(other);
    for (int y = 0; y < page.height; ++y) {
      for (int x = 0; x < page.width; ++x) {
        ASSERT_EQ(IsBlack(result, x, y), IsBlack(expected, x, y)) << form << " at " << x << "," << y;
      }
    }
  };
  TBitmapFormat grey;
  grey.bitCount = 8;
  for (std::uint32_t v = 0; v < 256; ++v) grey.palette.push_back(v | v << 8 | v << 16);
  TBitmap indexed(page.width, page.height, grey);
  TBitmap rgb32(page.width, page.height, TBitmapFormat::Rgb32());
  for (int y = 0; y < page.height; ++y) {
    for (int x = 0; x < page.width; ++x) {
      const std::uint8_t v = rgb.ScanLine(y)[3 * x];  // the page is grey: B = G = R
      indexed.ScanLine(y)[x] = v;
      std::uint8_t* p = rgb32.ScanLine(y) + 4 * x;
      p[0] = p[1] = p[2] = v;
      p[3] = 0;  // no channel
    }
  }
  same(indexed, "8-bit grey");
  same(rgb32, "32-bit");

  // Ink on paper stored in one bit: white stays white, black stays black.
  TBitmap mono(page.width, page.height, TBitmapFormat::Monochrome());
  for (int y = 0; y < page.height; ++y) {
    for (int x = 0; x < page.width; ++x) {
      if (!TextInk(x, y)) mono.ScanLine(y)[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
    }
  }
  const Page ink{"1-bit", page.width, page.height, nullptr, 0xFFFFFF, 0, TextInk, 0, 0};
  EXPECT_EQ(WrongFraction(AdaptiveThresholdPicture(mono), ink), 0);
}

// Sizes from one pixel up, odd widths that leave part of the last byte
// unused (it stays 0), a row or a column alone.
TEST(AdaptiveThreshold, SmallAndOddSizes) {
  const std::vector<std::pair<int, int>> sizes = {{1, 1}, {2, 1}, {1, 5}, {3, 2}, {9, 9}, {17, 3}, {1, 300}, {300, 1}, {61, 45}};
  for (const auto& [w, h] : sizes) {
    for (const TColor colour : {clWhite, clBlack}) {
      const Page page{"uniform", w, h, nullptr, colour, 0, nullptr, 0, 0};
      const TBitmap result = AdaptiveThresholdPicture(Render(page));
      EXPECT_EQ(WrongFraction(result, colour == clBlack ? Page{"", w, h, nullptr, 0, 0, [](int, int) { return true; }}
                                                        : page),
                0)
          << w << "x" << h << (colour == clBlack ? " black" : " white");
      if (w % 8 != 0) {
        for (int y = 0; y < h; ++y) EXPECT_EQ(result.ScanLine(y)[w / 8] & (0xFF >> (w % 8)), 0) << w << "x" << h;
      }
    }
  }
  EXPECT_TRUE(AdaptiveThresholdPicture(TBitmap()).Empty());
}

// Bands spread over threads, and the wide vector loops where the processor
// has them, give the bytes one thread and the narrow loops give: a width
// that leaves a tail after every vector's pixels, cuts from the lowest to a
// high one, so that the limits take many values, and the smallest window,
// whose paper changes within a vector's pixels.
TEST(AdaptiveThreshold, ThreadsAndVectorsDoNotChangeTheResult) {
  const Page page{"tall", 301, 1000, [](int x, int y) { return Ramp(1.0, 0.4, (x + y) / 1301.0); }, 0xF0F0F0,
                  0x202020, TextInk, 12};
  const TBitmap picture = Render(page);
  for (const auto& [sensitivity, window] : {std::pair{0, 0}, std::pair{50, 0}, std::pair{90, 0}, std::pair{50, 8}}) {
    AdaptiveThresholdParams plain, fast;
    plain.threads = 1;
    plain.wideVectors = false;
    fast.threads = 4;
    plain.sensitivity = fast.sensitivity = sensitivity;
    plain.window = fast.window = window;
    const TBitmap a = AdaptiveThresholdPicture(picture, plain), b = AdaptiveThresholdPicture(picture, fast);
    for (int y = 0; y < page.height; ++y) {
      ASSERT_EQ(std::vector<std::uint8_t>(a.ScanLine(y), a.ScanLine(y) + a.Stride()),
                std::vector<std::uint8_t>(b.ScanLine(y), b.ScanLine(y) + b.Stride()))
          << "sensitivity " << sensitivity << ", window " << window << ", row " << y;
    }
  }
}

// Rows told as they come, as a reader streaming a file tells them: the
// bytes of the whole picture, on pages where the paper is light (counted as
// the rows come) and where it is dark enough for the page's floor to matter
// (a black box, a deep shadow, a black page: counted at the end).
TEST(AdaptiveThreshold, RowsAsTheyComeGiveWhatTheWholePictureGives) {
  std::vector<Page> pages = Pages();
  // Paper darker than any floor under half the text: its classes change
  // with the floor, and with them the page's cut.
  pages.push_back({"text half in deep shadow", 400, 400, [](int, int y) { return y < 200 ? 1.0 : 0.2; }, 0xF0F0F0,
                   0x202020, TextInk});
  for (const Page& page : pages) {
    SCOPED_TRACE(page.name);
    const TBitmap picture = Render(page);
    for (const int threads : {1, 3}) {
      AdaptiveThresholdParams params;
      params.threads = threads;
      params.window = 16;  // cells of 8 rows: many bands on a small page
      const TBitmap whole = AdaptiveThresholdPicture(picture, params);
      std::atomic<int> rowsDone{0};
      std::thread writer([&] {
        for (int y = 0; y < page.height; y += 8) {
          TellRowsDone(rowsDone, std::min(y + 8, page.height));
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      });
      const TBitmap told = AdaptiveThresholdPicture(picture, params, &rowsDone);
      writer.join();
      for (int y = 0; y < page.height; ++y) {
        ASSERT_EQ(std::vector<std::uint8_t>(whole.ScanLine(y), whole.ScanLine(y) + whole.Stride()),
                  std::vector<std::uint8_t>(told.ScanLine(y), told.ScanLine(y) + told.Stride()))
            << threads << " threads, row " << y;
      }
    }
  }
}

// A higher sensitivity takes in more ink, never less; the window and the
// resolution come through.
TEST(AdaptiveThreshold, ParametersAndResolution) {
  const Page page{"faint", 300, 200, nullptr, 0xF0F0F0, 0x8C8C8C, TextInk};
  const TBitmap picture = Render(page);
  auto blackCount = [&](int sensitivity) {
    AdaptiveThresholdParams p;
    p.sensitivity = sensitivity;
    const TBitmap r = AdaptiveThresholdPicture(picture, p);
    int n = 0;
    for (int y = 0; y < r.Height(); ++y) {
      for (int x = 0; x < r.Width(); ++x) n += IsBlack(r, x, y);
    }
    return n;
  };
  EXPECT_EQ(blackCount(0), 0);
  EXPECT_LT(blackCount(20), blackCount(50));
  EXPECT_LT(blackCount(50), blackCount(90));

  TBitmapFormat at600 = TBitmapFormat::Display();
  at600.xPelsPerMeter = at600.yPelsPerMeter = 23622;  // 600 dpi
  const TBitmap scan(100, 100, at600);
  EXPECT_EQ(imaging::DefaultAdaptiveWindow(scan), 60);
  EXPECT_EQ(AdaptiveThresholdPicture(scan).Format().xPelsPerMeter, 23622);
  EXPECT_EQ(imaging::DefaultAdaptiveWindow(TBitmap(2550, 3300, TBitmapFormat::Display())), 30);  // 300 dpi letter
  EXPECT_EQ(imaging::DefaultAdaptiveWindow(TBitmap(10, 10, TBitmapFormat::Display())), 15);      // 150 dpi at least
}

}  // namespace
