// The skew finder on pages drawn here at known angles: lines of word-like
// blocks laid out upright, then turned about the page's centre by sampling
// the upright layout backwards (an independent drawing, not the finder's own
// geometry). Skew is clockwise as shown, y down: lines fall to the right for
// a positive angle.

#include "imaging/Skew.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <random>
#include <string_view>
#include <vector>

#include "imaging/Threshold.h"
#include "platform/formats/ImageFile.h"
#include "platform/formats/JpegCodec.h"
#include "platform/graphics/TBitmap.h"
#include "tests/core/FormatsTestUtil.h"

namespace {

constexpr int kWidth = 1000, kHeight = 1400;  // an A4 page at 120 dots an inch
constexpr std::uint8_t kPaper = 235, kInk = 30;

// Grey pixels, one byte each, rows top first.
struct Grey {
  int w = kWidth, h = kHeight;
  std::vector<std::uint8_t> px = std::vector<std::uint8_t>(static_cast<std::size_t>(kWidth) * kHeight, kPaper);
  std::uint8_t& at(int x, int y) { return px[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)]; }
};

// A column of text at [left, left + width), lines every pitch rows from top:
// words of 3-12 letters (each letter 6 wide with 2 between), x-height 9,
// every third letter with an ascender.
void Column(Grey& page, int left, int width, int top, int bottom, int pitch, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> letters(3, 12), paragraph(0, 9);
  for (int base = top + pitch; base < bottom; base += pitch) {
    const int end = paragraph(rng) == 0 ? left + width / 2 : left + width;  // a paragraph's last line
    for (int x = left; x < end;) {
      const int n = letters(rng);
      if (x + n * 8 > end) break;
      for (int i = 0; i < n; ++i, x += 8) {
        const int rise = (i % 3 == 0) ? 14 : 9;
        for (int y = base - rise; y < base; ++y) {
          for (int dx = 0; dx < 6; ++dx) page.at(x + dx, y) = kInk;
        }
      }
      x += 10;
    }
  }
}

Grey OneColumn() {
  Grey page;
  Column(page, 120, 760, 110, 1290, 24, 7);
  return page;
}

// Two columns whose lines do not line up: pitches 23 and 27, the second
// starting lower.
Grey TwoColumns() {
  Grey page;
  Column(page, 100, 370, 100, 1300, 23, 11);
  Column(page, 530, 370, 113, 1300, 27, 12);
  return page;
}

// Turned clockwise as shown by degrees about the centre: each pixel takes
// the upright pixel it came from (nearest), paper where it came from outside.
Grey Turned(const Grey& upright, double degrees) {
  Grey out;
  const double a = degrees * std::numbers::pi / 180, c = std::cos(a), s = std::sin(a);
  const double cx = (upright.w - 1) / 2.0, cy = (upright.h - 1) / 2.0;
  for (int y = 0; y < out.h; ++y) {
    for (int x = 0; x < out.w; ++x) {
      const double dx = x - cx, dy = y - cy;
      // a clockwise turn (y down) maps u to (u cos - v sin, u sin + v cos); back:
      const auto u = static_cast<int>(std::lround(cx + dx * c + dy * s));
      const auto v = static_cast<int>(std::lround(cy - dx * s + dy * c));
      if (u >= 0 && u < upright.w && v >= 0 && v < upright.h) {
        out.at(x, y) = upright.px[static_cast<std::size_t>(v) * static_cast<std::size_t>(upright.w) + static_cast<std::size_t>(u)];
      }
    }
  }
  return out;
}

// The grey page as a 24-bit picture.
TBitmap Picture(const Grey& g) {
  TBitmap bmp(g.w, g.h, TBitmapFormat::Display());
  for (int y = 0; y < g.h; ++y) {
    std::uint8_t* row = bmp.ScanLine(y);
    for (int x = 0; x < g.w; ++x) {
      const std::uint8_t v = g.px[static_cast<std::size_t>(y) * static_cast<std::size_t>(g.w) + static_cast<std::size_t>(x)];
      row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = v;
    }
  }
  return bmp;
}

// The same as 8 bits with a grey table.
TBitmap GreyPicture(const Grey& g) {
  TBitmapFormat f;
  f.bitCount = 8;
  for (std::uint32_t v = 0; v < 256; ++v) f.palette.push_back(v * 0x010101u);
  TBitmap bmp(g.w, g.h, f);
  for (int y = 0; y < g.h; ++y) {
    std::copy_n(g.px.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(g.w), g.w, bmp.ScanLine(y));
  }
  return bmp;
}

TEST(Skew, OneColumnAtKnownAngles) {
  const Grey upright = OneColumn();
  for (const double angle : {0.0, 0.3, -0.3, 1.7, 5.0, -5.0, 12.0, -12.0, 15.0}) {
    const imaging::Skew skew = imaging::FindSkew(Picture(Turned(upright, angle)));
    EXPECT_TRUE(skew.Measured()) << angle << ": " << skew.reason;
    EXPECT_NEAR(skew.angle, angle, 0.1) << angle;
    EXPECT_GT(skew.confidence, 0.7) << angle;
  }
}

TEST(Skew, TwoColumnsWhoseLinesDoNotLineUp) {
  const Grey upright = TwoColumns();
  for (const double angle : {0.45, -0.7, 2.5, -8.0}) {
    const imaging::Skew skew = imaging::FindSkew(Picture(Turned(upright, angle)));
    EXPECT_TRUE(skew.Measured()) << angle;
    EXPECT_NEAR(skew.angle, angle, 0.1) << angle;
  }
}

// Every pixel format gives the angle: the grey is read from each alike.
TEST(Skew, EveryPixelFormat) {
  Grey page = Turned(OneColumn(), -2.2);
  TBitmap rgb32 = Picture(page);
  rgb32.SetPixelFormat(TPixelFormat::pf32bit);
  TBitmapFormat f16;  // 5-5-5, read through the decoded rows
  f16.bitCount = 16;
  TBitmap rgb16(page.w, page.h, f16);
  for (int y = 0; y < page.h; ++y) {
    for (int x = 0; x < page.w; ++x) {
      const unsigned v = page.at(x, y) >> 3;
      const unsigned p = v << 10 | v << 5 | v;
      rgb16.ScanLine(y)[2 * x] = static_cast<std::uint8_t>(p);
      rgb16.ScanLine(y)[2 * x + 1] = static_cast<std::uint8_t>(p >> 8);
    }
  }
  TBitmap mono = Picture(page);
  mono.SetMonochrome(true);  // paper is not exactly white: make it so first
  Grey white = page;
  for (auto& v : white.px) v = v == kPaper ? 255 : v;
  TBitmap bilevel = Picture(white);
  bilevel.SetMonochrome(true);
  for (const TBitmap& bmp : {Picture(page), GreyPicture(page), rgb32, rgb16, bilevel}) {
    const imaging::Skew skew = imaging::FindSkew(bmp);
    EXPECT_NEAR(skew.angle, -2.2, 0.1) << bmp.BitCount();
  }
  // all black: no paper to see ink against
  EXPECT_FALSE(imaging::FindSkew(mono).Measured());
}

// Light falling off to a third across the page: the cut follows the paper.
// The ink is the cells clearly darker than the paper around them and no
// others, to the last row and column, whatever the size: the rows are cut a
// few rows of tiles behind as they come, the last ones at the end.
TEST(Skew, InkIsTheMarksToTheLastRow) {
  const std::array<std::array<int, 2>, 8> sizes = {{{1, 1}, {7, 23}, {30, 24}, {31, 25}, {50, 72}, {53, 73}, {97, 145}, {260, 170}}};
  std::mt19937 rng(3);
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    Grey page;
    page.w = w;
    page.h = h;
    page.px.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), kPaper);
    std::size_t marks = 0;
    for (std::uint8_t& v : page.px) {
      if (rng() % 20 == 0) {
        v = kInk;
        ++marks;
      }
    }
    for (const TBitmap& picture : {Picture(page), GreyPicture(page)}) {
      const imaging::InkMap map = imaging::FindInk(picture, 1);
      ASSERT_EQ(map.width, w);
      ASSERT_EQ(map.height, h);
      EXPECT_EQ(map.count, marks);
      int wrong = 0;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) wrong += map.Row(y)[x] != (page.at(x, y) == kInk ? 1 : 0);
      }
      EXPECT_EQ(wrong, 0) << picture.BitCount();
    }
  }
}

TEST(Skew, UnevenLight) {
  Grey page = Turned(OneColumn(), 0.8);
  for (int y = 0; y < page.h; ++y) {
    for (int x = 0; x < page.w; ++x) {
      page.at(x, y) = static_cast<std::uint8_t>(page.at(x, y) * (1.0 - 0.65 * x / page.w));
    }
  }
  const imaging::Skew skew = imaging::FindSkew(Picture(page));
  EXPECT_NEAR(skew.angle, 0.8, 0.1);
}

// Nothing to measure: 0, no confidence, and the reason.
TEST(Skew, NothingToMeasure) {
  std::mt19937 rng(5);
  Grey blank;
  std::normal_distribution<double> paper(kPaper, 4);
  for (auto& v : blank.px) v = static_cast<std::uint8_t>(std::clamp(paper(rng), 0.0, 255.0));
  // a photograph-like field: smooth blobs of every grey, and grain
  Grey photo;
  std::uniform_real_distribution<double> where(0, 1);
  std::vector<std::array<double, 4>> blobs(40);
  for (auto& b : blobs) b = {where(rng) * kWidth, where(rng) * kHeight, 40 + 200 * where(rng), where(rng) * 2 - 1};
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      double v = 128;
      for (const auto& b : blobs) {
        const double d2 = ((x - b[0]) * (x - b[0]) + (y - b[1]) * (y - b[1])) / (b[2] * b[2]);
        v += 90 * b[3] * std::exp(-d2);
      }
      photo.at(x, y) = static_cast<std::uint8_t>(std::clamp(v + 12 * (where(rng) - 0.5), 0.0, 255.0));
    }
  }
  // a ruled frame round an empty page, turned: two lines are no text
  Grey frame;
  for (int x = 60; x < kWidth - 60; ++x) frame.at(x, 60) = frame.at(x, kHeight - 61) = kInk;
  for (int y = 60; y < kHeight - 60; ++y) frame.at(60, y) = frame.at(kWidth - 61, y) = kInk;
  struct Case {
    const char* name;
    TBitmap picture;
    std::string_view reason;
  } cases[] = {
      {"empty", TBitmap(), imaging::kSkewBlank},
      {"blank", Picture(blank), imaging::kSkewBlank},
      {"photograph", Picture(photo), imaging::kSkewNoDirection},
      {"frame", Picture(Turned(frame, 4)), imaging::kSkewNoLines},
  };
  for (const Case& c : cases) {
    const imaging::Skew skew = imaging::FindSkew(c.picture);
    EXPECT_EQ(skew.reason, c.reason) << c.name;
    EXPECT_EQ(skew.angle, 0) << c.name;
    EXPECT_EQ(skew.confidence, 0) << c.name;
  }
}

// A JPEG measured as --info measures it, decoded at the finder's own
// reduction in grey, gives the angle of the picture decoded whole, and the
// size and form the whole picture has. The page is drawn at twice the size
// (a 240 dpi A4), so that the finder halves it.
TEST(Skew, ReducedJpegDecodingGivesTheSameAngle) {
  struct Case {
    double angle;
    int components;
  } cases[] = {{0.35, 1}, {-4.1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.angle);
    const Grey page = Turned(OneColumn(), c.angle);
    const int w = 2 * page.w, h = 2 * page.h;
    fmttest::bytes samples;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const std::uint8_t v = page.px[static_cast<std::size_t>(y / 2) * static_cast<std::size_t>(page.w) +
                                       static_cast<std::size_t>(x / 2)];
        // colour: a yellowish paper, dark blue ink
        for (int k = 0; k < c.components; ++k) samples.push_back(c.components == 1 ? v : static_cast<std::uint8_t>(v * (3 + k) / 5));
      }
    }
    const fmttest::bytes jpeg = fmttest::WriteJpeg(w, h, c.components, samples, false, 75, 240);
    const TBitmap whole = DecodeJpeg(jpeg.data(), jpeg.size());
    PictureShape shape;
    const TBitmap reduced = LoadForMeasuring(jpeg.data(), jpeg.size(), imaging::SkewReduction, shape);
    EXPECT_EQ(reduced.Width(), w / 2);
    EXPECT_EQ(reduced.Height(), h / 2);
    EXPECT_EQ(reduced.BitCount(), 8);
    EXPECT_EQ(shape.width, whole.Width());
    EXPECT_EQ(shape.height, whole.Height());
    EXPECT_EQ(shape.format.bitCount, whole.BitCount());
    EXPECT_EQ(shape.format.palette, whole.Format().palette);
    EXPECT_EQ(shape.format.xPelsPerMeter, whole.Format().xPelsPerMeter);
    const imaging::Skew full = imaging::FindSkew(whole), measured = imaging::FindSkew(reduced);
    ASSERT_TRUE(measured.Measured()) << measured.reason;
    EXPECT_NEAR(full.angle, c.angle, 0.1);
    EXPECT_NEAR(measured.angle, full.angle, 0.05);
    // Its rows cut into ink as the library makes them, with no picture: the
    // reduced picture's map, cell for cell.
    imaging::InkRows rows;
    PictureShape rowShape;
    ASSERT_TRUE(DecodeRowsForMeasuring(jpeg.data(), jpeg.size(), imaging::SkewReduction, rowShape, nullptr, rows));
    EXPECT_EQ(rowShape.width, shape.width);
    EXPECT_EQ(rowShape.format.bitCount, shape.format.bitCount);
    const imaging::InkMap streamed = rows.Finish(), cut = imaging::FindInk(reduced, 1);
    ASSERT_EQ(streamed.width, cut.width);
    ASSERT_EQ(streamed.height, cut.height);
    EXPECT_EQ(streamed.count, cut.count);
    EXPECT_TRUE(std::equal(cut.ink.data(), cut.ink.data() + cut.Cells(), streamed.ink.data()));
    EXPECT_EQ(imaging::FindSkew(streamed).angle, measured.angle);
  }
}

// bmpfx-cli --info: the angle and its confidence, or 0, null and the reason.
TEST(Skew, InfoReportsIt) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("bmpfx-skew-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string page = (dir / "page.bmp").string(), blank = (dir / "blank.bmp").string();
  Picture(Turned(OneColumn(), -3.4)).SaveToFile(page);
  Picture(Grey()).SaveToFile(blank);
  const auto run = [](const std::string& args) {
    const std::string command = std::string(BMPFX_CLI_PATH) + " --info -q " + args;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
    return out;
  };
  const std::string json = run("--json " + page + " " + blank);
  const std::size_t at = json.find("\"skew\":");
  ASSERT_NE(at, std::string::npos) << json;
  EXPECT_NEAR(std::atof(json.c_str() + at + 7), -3.4, 0.1) << json;
  EXPECT_NE(json.find("\"skewConfidence\":0."), std::string::npos) << json;
  EXPECT_NE(json.find(",\"skew\":0,\"skewConfidence\":null,\"skewReason\":\"blank page\"}\n"), std::string::npos) << json;
  const std::string line = run(page);
  const std::size_t shown = line.find(", skew ");
  ASSERT_NE(shown, std::string::npos) << line;
  EXPECT_NEAR(std::atof(line.c_str() + shown + 7), -3.4, 0.1) << line;
  EXPECT_EQ(line.substr(line.size() - 9), " degrees\n") << line;
  std::filesystem::remove_all(dir);
}

// --deskew: a turned page comes back straight, at its own size and
// resolution, a black-and-white page still one bit per pixel, its corners
// white; a page with nothing to measure is left as it is.
TEST(Skew, DeskewStraightensAndKeepsThePage) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("bmpfx-deskew-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  TBitmap colour = Picture(Turned(OneColumn(), 3.2));
  const TBitmap mono = imaging::ThresholdPicture(colour, 128);
  const TBitmap blank = Picture(Grey());
  struct Case {
    const char* name;
    TBitmap page;
    int bitCount;
  } cases[] = {{"colour", colour, 24}, {"one bit", mono, 1}, {"blank", blank, 24}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBitmapFormat format = c.page.Format();
    TBitmap page(c.page.Width(), c.page.Height(), [&] {
      format.xPelsPerMeter = format.yPelsPerMeter = 11811;  // 300 dpi
      return format;
    }());
    page.Draw(0, 0, c.page);
    const std::string in = (dir / "in.bmp").string(), out = (dir / "out.bmp").string();
    page.SaveToFile(in);
    const std::string command = std::string(BMPFX_CLI_PATH) + " -q " + in + " --deskew -o " + out;
    ASSERT_EQ(std::system(command.c_str()), 0);
    TBitmap result;
    result.LoadFromFile(out);
    EXPECT_EQ(result.Width(), page.Width());
    EXPECT_EQ(result.Height(), page.Height());
    EXPECT_EQ(result.BitCount(), c.bitCount);
    EXPECT_EQ(result.Format().xPelsPerMeter, 11811);
    if (c.page.SharesPixelsWith(blank)) {
      EXPECT_EQ(std::memcmp(result.Bits(), page.Bits(), page.ImageSize()), 0);
    } else {
      EXPECT_EQ(result.GetPixel(0, 0), clWhite);  // an uncovered corner
      EXPECT_NEAR(imaging::FindSkew(result).angle, 0, 0.1);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
