// PNG files beyond the plain kinds: transparency that keeps a grey or palette
// file what it is, files cut or damaged after their image data, and the EXIF
// orientation of an eXIf chunk.

#include <gtest/gtest.h>
#include "tests/core/BmpTestUtil.h"
#include "platform/formats/BmpFile.h"
#include "platform/formats/TiffCodec.h"
#include "platform/formats/PngCodec.h"
#include "platform/formats/JpegCodec.h"
#include "imaging/Threshold.h"
#include "platform/sysutils/Progress.h"
#include <tuple>
#include <functional>
#include <filesystem>
#include <algorithm>
#include <libdeflate.h>

#include <string>
#include <vector>

#include "platform/formats/ImageFile.h"
#include "platform/formats/PixelRules.h"
#include "platform/sysutils/Exceptions.h"
#include "tests/core/FormatsTestUtil.h"

namespace {

using fmttest::bytes;

std::vector<std::uint32_t> Pixels(const TBitmap& b) {
  std::vector<std::uint32_t> out;
  for (int y = 0; y < b.Height(); ++y) {
    for (int x = 0; x < b.Width(); ++x) out.push_back(RowPixelToColor(b.GetPixel(x, y)));
  }
  return out;
}

fmttest::PngSpec Row(std::uint8_t type, std::uint8_t depth, int width, bytes rows) {
  fmttest::PngSpec s;
  s.width = width;
  s.height = 1;
  s.colorType = type;
  s.depth = depth;
  s.rows = std::move(rows);
  return s;
}

// tRNS: grey files stay grey (the transparent level white), palettes stay
// palettes (their entries put over white), and black and white stays 1-bit.
TEST(PngRead, TransparencyKeepsTheKind) {
  struct Case {
    const char* name;
    fmttest::PngSpec spec;
    int bitCount;
    std::vector<std::uint32_t> want;
  };
  auto grey = [](std::uint8_t depth, bytes rows, std::uint16_t key, int width) {
    fmttest::PngSpec s = Row(SPNG_COLOR_TYPE_GRAYSCALE, depth, width, std::move(rows));
    s.hasTrns = true;
    s.trnsGrey = key;
    return s;
  };
  fmttest::PngSpec palette = Row(SPNG_COLOR_TYPE_INDEXED, 8, 3, {0, 1, 2});
  palette.palette = {0x000000, 0xC86432, 0x102030};
  palette.hasTrns = true;
  palette.trnsAlpha = {0, 100};  // entry 2 stays opaque
  const std::vector<Case> cases = {
      {"grey 8", grey(8, {0, 7, 200}, 7, 3), 8, {0, 0xFFFFFF, 0xC8C8C8}},
      {"grey 4", grey(4, {0x05, 0xA0}, 5, 3), 8, {0, 0xFFFFFF, 0xAAAAAA}},
      {"grey 16", grey(16, {0, 0, 0x03, 0xE8, 0x80, 0x00}, 1000, 3), 8, {0, 0xFFFFFF, 0x808080}},
      {"1-bit, black transparent", grey(1, {0x50}, 0, 4), 1, {0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF}},
      {"1-bit, white transparent", grey(1, {0x50}, 1, 4), 1, {0, 0xFFFFFF, 0, 0xFFFFFF}},
      // 0xC86432 at alpha 100 over white: (c·100 + 255·155 + 127) / 255.
      {"palette", palette, 8, {0xFFFFFF, 0xE9C2AF, 0x102030}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes png = fmttest::WritePng(c.spec);
    const TBitmap b = LoadImage(png.data(), png.size());
    EXPECT_EQ(b.BitCount(), c.bitCount);
    if (c.bitCount == 8 && c.spec.colorType == SPNG_COLOR_TYPE_GRAYSCALE) {
      EXPECT_TRUE(formats::IsGreyRamp(b.Format()));
    }
    EXPECT_EQ(Pixels(b), c.want);
  }
}

// What follows the image data is read too: a file cut there or with a
// damaged critical chunk is refused, as libpng refuses it.
TEST(PngRead, TheEndOfTheFileIsChecked) {
  fmttest::PngSpec s = Row(SPNG_COLOR_TYPE_TRUECOLOR, 8, 5, bytes(15, 0x40));
  const bytes png = fmttest::WritePng(s);
  const std::size_t iend = png.size() - 12;  // length, type, CRC
  auto flip = [&](std::size_t at) {
    bytes b = png;
    b[at] ^= 0x01;
    return b;
  };
  struct Case {
    const char* name;
    bytes data;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"no IEND", bytes(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(iend)), true},
      {"cut in the last IDAT's CRC", bytes(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(iend - 2)), true},
      {"last IDAT's CRC wrong", flip(iend - 1), false},
      {"IEND's CRC wrong", flip(png.size() - 1), false},
  };
  ASSERT_NO_THROW((void)LoadImage(png.data(), png.size()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)LoadImage(c.data.data(), c.data.size());
      ADD_FAILURE() << "loaded";
    } catch (const EReadError& e) {
      EXPECT_TRUE(c.cut) << e.what();
      EXPECT_EQ(std::string(e.what()), msg::ReadError);
    } catch (const EInvalidGraphic& e) {
      EXPECT_FALSE(c.cut) << e.what();
      EXPECT_EQ(std::string(e.what()), msg::InvalidBitmap);
    }
  }
}

// An eXIf chunk's orientation (before or after the image data) is told; the
// pixels stay as stored.
TEST(PngRead, ExifOrientationIsTold) {
  const bytes png = fmttest::WritePng(Row(SPNG_COLOR_TYPE_GRAYSCALE, 8, 3, {1, 2, 3}));
  // A big-endian EXIF block: IFD0 with Orientation (SHORT, 1 value) = 8.
  const bytes exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  bytes chunk = {0, 0, 0, static_cast<std::uint8_t>(exif.size()), 'e', 'X', 'I', 'f'};
  chunk.insert(chunk.end(), exif.begin(), exif.end());
  const std::uint32_t crc = fmttest::Crc32(chunk.data() + 4, chunk.size() - 4);
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<std::uint8_t>(crc >> shift));
  for (const std::size_t at : {std::size_t{33}, png.size() - 12}) {  // after IHDR, before IEND
    SCOPED_TRACE(at);
    bytes file = png;
    file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), chunk.begin(), chunk.end());
    formats::PictureTags tags;
    const TBitmap b = LoadImage(file.data(), file.size(), &tags);
    EXPECT_EQ(tags.orientation, 8);
    EXPECT_EQ(Pixels(b), (std::vector<std::uint32_t>{0x010101, 0x020202, 0x030303}));
  }
  formats::PictureTags none;
  (void)LoadImage(png.data(), png.size(), &none);
  EXPECT_EQ(none.orientation, 1);
}

}  // namespace

// From the readers' first tests.
namespace {

using fmttest::AllRgb;
using fmttest::Grey;
using fmttest::PackRows;
using fmttest::Rgb;
using fmttest::Sample;
using fmttest::Widen;

// Every colour type and depth, plain and interlaced, against the samples the
// file was made of.
TEST(PngRead, EveryColourTypeAndDepth) {
  struct Case {
    std::uint8_t type, depth;
    int bitCount;  // of the picture read
  };
  const std::vector<Case> cases = {
      {SPNG_COLOR_TYPE_GRAYSCALE, 1, 1},        {SPNG_COLOR_TYPE_GRAYSCALE, 2, 8},
      {SPNG_COLOR_TYPE_GRAYSCALE, 4, 8},        {SPNG_COLOR_TYPE_GRAYSCALE, 8, 8},
      {SPNG_COLOR_TYPE_GRAYSCALE, 16, 8},       {SPNG_COLOR_TYPE_INDEXED, 1, 8},
      {SPNG_COLOR_TYPE_INDEXED, 2, 8},          {SPNG_COLOR_TYPE_INDEXED, 4, 8},
      {SPNG_COLOR_TYPE_INDEXED, 8, 8},          {SPNG_COLOR_TYPE_TRUECOLOR, 8, 24},
      {SPNG_COLOR_TYPE_TRUECOLOR, 16, 24},      {SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, 8},
      {SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 16, 8}, {SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, 24},
      {SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, 24},
  };
  for (const bool interlaced : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("type " + std::to_string(c.type) + ", depth " + std::to_string(c.depth) +
                   (interlaced ? ", interlaced" : ""));
      fmttest::PngSpec s;
      s.width = 13;
      s.height = 11;
      s.colorType = c.type;
      s.depth = c.depth;
      s.interlaced = interlaced;
      const int channels = c.type == SPNG_COLOR_TYPE_TRUECOLOR         ? 3
                           : c.type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4
                           : c.type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                                                                       : 1;
      s.rows = PackRows(s.width, s.height, channels, c.depth);
      if (c.type == SPNG_COLOR_TYPE_INDEXED) {
        for (std::uint32_t i = 0; i < (1u << c.depth); ++i) s.palette.push_back((i * 0x9E3779B1u) & 0xFFFFFF);
      }
      s.ppmX = 3780;
      s.ppmY = 2000;
      const bytes png = fmttest::WritePng(s);
      const TBitmap b = LoadImage(png.data(), png.size());
      ASSERT_EQ(b.Width(), 13);
      ASSERT_EQ(b.Height(), 11);
      EXPECT_EQ(b.BitCount(), c.bitCount);
      EXPECT_EQ(b.Format().xPelsPerMeter, 3780);
      EXPECT_EQ(b.Format().yPelsPerMeter, 2000);
      for (int y = 0; y < 11; ++y) {
        for (int x = 0; x < 13; ++x) {
          auto v = [&](int ch) { return Sample(x, y, ch, c.depth); };
          std::uint32_t want = 0;
          switch (c.type) {
            case SPNG_COLOR_TYPE_GRAYSCALE: want = Grey(Widen(v(0), c.depth)); break;
            case SPNG_COLOR_TYPE_INDEXED: want = s.palette[v(0)]; break;
            case SPNG_COLOR_TYPE_TRUECOLOR:
              want = (Widen(v(0), c.depth) << 16) | (Widen(v(1), c.depth) << 8) | Widen(v(2), c.depth);
              break;
            case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
              want = Grey(c.depth == 16 ? formats::OverWhite16(v(0), v(1)) : formats::OverWhite8(v(0), v(1)));
              break;
            default: {
              auto over = [&](int ch) {
                return std::uint32_t{c.depth == 16 ? formats::OverWhite16(v(ch), v(3)) : formats::OverWhite8(v(ch), v(3))};
              };
              want = (over(0) << 16) | (over(1) << 8) | over(2);
            }
          }
          ASSERT_EQ(Rgb(b, x, y), want) << "at " << x << "," << y;
        }
      }
    }
  }
}

// tRNS makes the marked grey value or palette entries (partly) transparent:
// they are put over white.
TEST(PngRead, TransparencyChunk) {
  fmttest::PngSpec grey;
  grey.width = 3;
  grey.height = 1;
  grey.colorType = SPNG_COLOR_TYPE_GRAYSCALE;
  grey.rows = {0, 7, 200};
  grey.hasTrns = true;
  grey.trnsGrey = 7;
  bytes png = fmttest::WritePng(grey);
  TBitmap b = DecodePng(png.data(), png.size());
  EXPECT_EQ(AllRgb(b), (std::vector<std::uint32_t>{0, 0xFFFFFF, Grey(200)}));

  fmttest::PngSpec pal;
  pal.width = 3;
  pal.height = 1;
  pal.colorType = SPNG_COLOR_TYPE_INDEXED;
  pal.palette = {0x000000, 0xC86432, 0x102030};
  pal.rows = {0, 1, 2};
  pal.hasTrns = true;
  pal.trnsAlpha = {0, 100};  // entry 2 stays opaque
  png = fmttest::WritePng(pal);
  b = DecodePng(png.data(), png.size());
  const std::uint32_t half = (std::uint32_t{formats::OverWhite8(0xC8, 100)} << 16) |
                             (std::uint32_t{formats::OverWhite8(0x64, 100)} << 8) | formats::OverWhite8(0x32, 100);
  EXPECT_EQ(AllRgb(b), (std::vector<std::uint32_t>{0xFFFFFF, half, 0x102030}));
}

}  // namespace
