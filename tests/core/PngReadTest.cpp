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
#include <atomic>
#include <memory>
#include <thread>
#include <tuple>
#include <functional>
#include <filesystem>
#include <algorithm>
#include <libdeflate.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/formats/ImageFile.h"
#include "platform/formats/PixelRules.h"
#include "platform/formats/PngUnfilter.h"
#include "platform/graphics/RowsDone.h"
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

// Non-interlaced files: their image data inflated whole and unfiltered by
// bmpfx itself, and anything out of the ordinary left to the library.
namespace {

using fmttest::bytes;

int Channels(std::uint8_t type) {
  return type == SPNG_COLOR_TYPE_TRUECOLOR         ? 3
         : type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4
         : type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                                                   : 1;
}

void Put32(bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void PutChunk(bytes& out, const char* type, const bytes& data) {
  Put32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  Put32(out, fmttest::Crc32(out.data() + start, out.size() - start));
}

// The chunk of the given type (the n-th of them): where its length starts.
std::size_t FindChunk(const bytes& png, const char* type, int n = 0) {
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = (std::uint32_t{png[at]} << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
    if (std::memcmp(png.data() + at + 4, type, 4) == 0 && n-- == 0) return at;
    at += 12 + length;
  }
  throw std::runtime_error("no such chunk");
}

// The CRC of the chunk starting at `at` made right again.
void FixCrc(bytes& png, std::size_t at) {
  const std::uint32_t length = (std::uint32_t{png[at]} << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
  const std::uint32_t crc = fmttest::Crc32(png.data() + at + 4, 4 + length);
  for (int i = 0; i < 4; ++i) png[at + 8 + length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
}

// The non-interlaced PNG of s with row y stored under filters[y] (a type
// past 4 is written as it is, over the unfiltered row); the zlib stream of
// the rows, `zlib` changing it first, cut into three IDAT chunks, or into
// chunks of chunkBytes.
bytes WriteFiltered(const fmttest::PngSpec& s, const std::vector<std::uint8_t>& filters,
                    const std::function<void(bytes&)>& zlib = {}, std::size_t chunkBytes = 0) {
  const std::size_t bits = static_cast<std::size_t>(Channels(s.colorType)) * s.depth;
  const std::size_t rowBytes = (static_cast<std::size_t>(s.width) * bits + 7) / 8;
  const std::size_t bpp = std::max<std::size_t>(1, bits / 8);
  bytes raw;
  for (int y = 0; y < s.height; ++y) {
    const std::uint8_t* cur = s.rows.data() + y * rowBytes;
    const std::uint8_t filter = filters[static_cast<std::size_t>(y)];
    raw.push_back(filter);
    for (std::size_t i = 0; i < rowBytes; ++i) {
      const int a = i >= bpp ? cur[i - bpp] : 0, b = y > 0 ? cur[i - rowBytes] : 0;
      const int c = y > 0 && i >= bpp ? cur[i - rowBytes - bpp] : 0;
      const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
      const int predicted = filter == 1   ? a
                            : filter == 2 ? b
                            : filter == 3 ? (a + b) / 2
                            : filter == 4 ? (pa <= pb && pa <= pc ? a : pb <= pc ? b : c)
                                          : 0;
      raw.push_back(static_cast<std::uint8_t>(cur[i] - predicted));
    }
  }
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
  bytes stream(libdeflate_zlib_compress_bound(compressor, raw.size()));
  stream.resize(libdeflate_zlib_compress(compressor, raw.data(), raw.size(), stream.data(), stream.size()));
  libdeflate_free_compressor(compressor);
  if (zlib) zlib(stream);

  bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  bytes ihdr;
  Put32(ihdr, static_cast<std::uint32_t>(s.width));
  Put32(ihdr, static_cast<std::uint32_t>(s.height));
  ihdr.insert(ihdr.end(), {s.depth, s.colorType, 0, 0, 0});
  PutChunk(png, "IHDR", ihdr);
  if (!s.palette.empty()) {
    bytes plte;
    for (const std::uint32_t e : s.palette) {
      plte.insert(plte.end(), {static_cast<std::uint8_t>(e >> 16), static_cast<std::uint8_t>(e >> 8),
                               static_cast<std::uint8_t>(e)});
    }
    PutChunk(png, "PLTE", plte);
  }
  if (s.hasTrns) {
    bytes trns = s.trnsAlpha;
    if (s.colorType == SPNG_COLOR_TYPE_GRAYSCALE) trns = {static_cast<std::uint8_t>(s.trnsGrey >> 8), static_cast<std::uint8_t>(s.trnsGrey)};
    if (s.colorType == SPNG_COLOR_TYPE_TRUECOLOR) {
      trns.clear();
      for (const std::uint16_t v : {s.trnsRed, s.trnsGreen, s.trnsBlue}) {
        trns.insert(trns.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
      }
    }
    PutChunk(png, "tRNS", trns);
  }
  std::vector<std::size_t> starts = {0, stream.size() / 3, 2 * (stream.size() / 3), stream.size()};
  if (chunkBytes != 0) {
    starts.clear();
    for (std::size_t at = 0; at < stream.size(); at += chunkBytes) starts.push_back(at);
    starts.push_back(stream.size());
  }
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
    PutChunk(png, "IDAT", bytes(stream.begin() + static_cast<std::ptrdiff_t>(starts[i]),
                                stream.begin() + static_cast<std::ptrdiff_t>(starts[i + 1])));
  }
  PutChunk(png, "IEND", {});
  return png;
}

// Filters in an order where each of the five follows each of them (and
// itself) once: 26 rows.
std::vector<std::uint8_t> EveryFilterPair(int first) {
  std::vector<std::uint8_t> order;
  for (int a = 0; a < 5; ++a) {
    order.push_back(static_cast<std::uint8_t>(a));
    for (int b = a + 1; b < 5; ++b) order.insert(order.end(), {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)});
  }
  order.push_back(0);  // ... 4 4 0
  std::rotate(order.begin(), order.begin() + first, order.end());
  return order;
}

// EveryFilterPair(0) over and over, for `rows` rows.
std::vector<std::uint8_t> EveryFilterPairFor(int rows) {
  std::vector<std::uint8_t> filters;
  while (filters.size() < static_cast<std::size_t>(rows)) {
    const std::vector<std::uint8_t> pairs = EveryFilterPair(0);
    filters.insert(filters.end(), pairs.begin(), pairs.end());
  }
  filters.resize(static_cast<std::size_t>(rows));
  return filters;
}

// Every filter, on the first row and after every other, at every colour
// type, depth and key colour, gives the pixels the library gives for the
// same samples (read from the interlaced file, which the library reads).
TEST(PngRead, EveryFilterGivesTheLibrarysPixels) {
  struct Case {
    std::uint8_t type, depth;
    bool key;
  };
  const std::vector<Case> cases = {
      {SPNG_COLOR_TYPE_GRAYSCALE, 1, false},        {SPNG_COLOR_TYPE_GRAYSCALE, 2, true},
      {SPNG_COLOR_TYPE_GRAYSCALE, 4, false},        {SPNG_COLOR_TYPE_GRAYSCALE, 8, false},
      {SPNG_COLOR_TYPE_GRAYSCALE, 8, true},         {SPNG_COLOR_TYPE_GRAYSCALE, 16, true},
      {SPNG_COLOR_TYPE_INDEXED, 1, false},          {SPNG_COLOR_TYPE_INDEXED, 2, false},
      {SPNG_COLOR_TYPE_INDEXED, 4, true},           {SPNG_COLOR_TYPE_INDEXED, 8, false},
      {SPNG_COLOR_TYPE_TRUECOLOR, 8, false},        {SPNG_COLOR_TYPE_TRUECOLOR, 8, true},
      {SPNG_COLOR_TYPE_TRUECOLOR, 16, false},       {SPNG_COLOR_TYPE_TRUECOLOR, 16, true},
      {SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, false},  {SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 16, false},
      {SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, false},  {SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, false},
  };
  for (const Case& c : cases) {
    fmttest::PngSpec s;
    s.width = 23;
    s.height = 26;
    s.colorType = c.type;
    s.depth = c.depth;
    s.rows = fmttest::PackRows(s.width, s.height, Channels(c.type), c.depth);
    if (c.type == SPNG_COLOR_TYPE_INDEXED) {
      for (std::uint32_t i = 0; i < (1u << c.depth); ++i) s.palette.push_back((i * 0x9E3779B1u) & 0xFFFFFF);
    }
    if (c.key) {
      // A sample that occurs (at 3, 2), so that some pixels are keyed.
      s.hasTrns = true;
      s.trnsGrey = static_cast<std::uint16_t>(fmttest::Sample(3, 2, 0, c.depth));
      s.trnsRed = s.trnsGrey;
      s.trnsGreen = static_cast<std::uint16_t>(fmttest::Sample(3, 2, 1, c.depth));
      s.trnsBlue = static_cast<std::uint16_t>(fmttest::Sample(3, 2, 2, c.depth));
      s.trnsAlpha = {0, 90, 200};
      if (c.type == SPNG_COLOR_TYPE_TRUECOLOR) {
        // Pixel (5, 2) takes the key's red and green but not its blue.
        const std::size_t sample = c.depth / 8, at = 2 * s.rows.size() / 26;
        std::copy_n(s.rows.begin() + static_cast<std::ptrdiff_t>(at + 3 * 3 * sample), 2 * sample,
                    s.rows.begin() + static_cast<std::ptrdiff_t>(at + 5 * 3 * sample));
      }
    }
    fmttest::PngSpec interlaced = s;
    interlaced.interlaced = true;
    const bytes library = fmttest::WritePng(interlaced);
    const TBitmap want = DecodePng(library.data(), library.size());
    for (int first = 0; first < 5; ++first) {
      SCOPED_TRACE("type " + std::to_string(c.type) + ", depth " + std::to_string(c.depth) +
                   (c.key ? ", key" : "") + ", first row's filter " + std::to_string(first));
      const bytes png = WriteFiltered(s, EveryFilterPair(first));
      const TBitmap b = DecodePng(png.data(), png.size());
      ASSERT_EQ(b.BitCount(), want.BitCount());
      EXPECT_EQ(fmttest::AllRgb(b), fmttest::AllRgb(want));
    }
  }
}

// Image data of more than 8 MB, in several chunks and inflated a window of
// rows at a time, gives the stored pixels, in colour and as their darkest
// channel, whatever filters meet where one window ends and the next begins.
TEST(PngRead, LargeImageDataInSeveralChunks) {
  fmttest::PngSpec s;
  s.width = 1701;
  s.height = 1700;
  std::uint32_t seed = 5;
  for (int i = 0; i < 3 * s.width * s.height; ++i) {
    seed = seed * 1103515245u + 12345u;
    s.rows.push_back(static_cast<std::uint8_t>(seed >> 16));  // noise: the stream stays as large as the rows
  }
  const bytes png = WriteFiltered(s, EveryFilterPairFor(s.height));
  ASSERT_GT(png.size(), std::size_t{8} << 20);
  const TBitmap colour = DecodePng(png.data(), png.size());
  const TBitmap darkest = DecodePngDarkest(png.data(), png.size());
  ASSERT_EQ(darkest.BitCount(), 8);
  bool same = true;
  for (int y = 0; y < s.height && same; ++y) {
    for (int x = 0; x < s.width && same; ++x) {
      const std::uint8_t* p = s.rows.data() + 3 * (static_cast<std::size_t>(y) * s.width + x);
      same = fmttest::Rgb(colour, x, y) == (std::uint32_t{p[0]} << 16 | p[1] << 8 | p[2]) &&
             darkest.ScanLine(y)[x] == std::min({p[0], p[1], p[2]});
    }
  }
  EXPECT_TRUE(same);
}

// Paeth's ties go to the left byte, then to the one above, before the upper
// left: rows of two pixels whose second predictor ties, one byte a pixel
// (worked in plain registers) and three (in vector lanes).
TEST(PngRead, PaethTiesGoLeftThenUp) {
  struct Case {
    const char* name;
    std::uint8_t left, above, upperLeft, want;
  } cases[] = {
      // Distances to left + above - upper left: pa = |above - upper left|,
      // pb = |left - upper left|, pc = |left + above - 2 upper left|.
      {"left and upper left tie", 8, 11, 10, 8},   // pa = 1, pb = 2, pc = 1
      {"above and upper left tie", 12, 6, 10, 6},  // pa = 4, pb = 2, pc = 2
  };
  for (const Case& c : cases) {
    for (const std::size_t bpp : {std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(bpp) + " bytes a pixel");
      // The first pixel: Paeth at the left edge predicts the byte above, so
      // a stored 0 over upperLeft gives left.
      std::vector<std::uint8_t> row(2 * bpp + formats::kUnfilterSlack), prev(row.size()), out(row.size());
      for (std::size_t k = 0; k < bpp; ++k) {
        prev[k] = c.upperLeft;
        row[k] = static_cast<std::uint8_t>(c.left - c.upperLeft);
        prev[bpp + k] = c.above;
      }
      ASSERT_TRUE(formats::UnfilterRow(formats::kPngPaeth, row.data(), prev.data(), out.data(), 2 * bpp, bpp));
      for (std::size_t k = 0; k < bpp; ++k) {
        EXPECT_EQ(out[k], c.left);
        EXPECT_EQ(out[bpp + k], c.want);
      }
    }
  }
}

// Damage inside the image data fails as the library failed it (a cut file
// with the read error, the rest as damaged); bytes after the zlib stream are
// ignored, as the library ignores them.
// The darkest channel of a 24-bit picture's rows.
std::vector<std::uint8_t> DarkestOf(const TBitmap& b) {
  std::vector<std::uint8_t> out;
  for (int y = 0; y < b.Height(); ++y) {
    const std::uint8_t* row = b.ScanLine(y);
    for (int x = 0; x < b.Width(); ++x) out.push_back(std::min({row[3 * x], row[3 * x + 1], row[3 * x + 2]}));
  }
  return out;
}

std::vector<std::uint8_t> AllGrey(const TBitmap& b) {
  std::vector<std::uint8_t> out;
  for (int y = 0; y < b.Height(); ++y) out.insert(out.end(), b.ScanLine(y), b.ScanLine(y) + b.Width());
  return out;
}

// The failure of a read (its message), or "" where it succeeded.
std::string FailureOf(const std::function<void()>& read) {
  try {
    read();
  } catch (const EReadError& e) {
    return e.what();
  } catch (const EInvalidGraphic& e) {
    return e.what();
  }
  return "";
}

// The zlib stream cut into chunks of any size, as writers cut it (Pillow:
// 64 KiB; some a few bytes), down to the last chunk ending where the
// inflater still holds rows it has not given out: the rows of the stream,
// read by bmpfx itself.
TEST(PngRead, ImageDataInChunksOfAnySize) {
  for (const auto& [width, height] : {std::pair{23, 26}, std::pair{640, 480}}) {
    fmttest::PngSpec s;
    s.width = width;
    s.height = height;
    s.rows = fmttest::PackRows(s.width, s.height, 3, 8);
    const std::vector<std::uint8_t> filters = EveryFilterPairFor(height);
    const bytes whole = WriteFiltered(s, filters);
    const TBitmap want = DecodePng(whole.data(), whole.size());
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{4096}, std::size_t{65536}}) {
      SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) + ", chunks of " + std::to_string(chunk));
      const bytes png = WriteFiltered(s, filters, {}, chunk);
      const std::uint64_t before = PngImagesReadByLibrary();
      EXPECT_EQ(fmttest::AllRgb(DecodePng(png.data(), png.size())), fmttest::AllRgb(want));
      EXPECT_EQ(AllGrey(DecodePngDarkest(png.data(), png.size())), DarkestOf(want));
      EXPECT_EQ(PngImagesReadByLibrary(), before) << "left to the library";
    }
  }
}

// Image data bmpfx does not read itself is left to the library: a damaged
// file fails as the library fails it, an unusual one loads as the library
// loads it. So in colour, as the darkest channel, and read while another
// thread takes the rows as they are told; on a small picture, and on one
// whose rows are inflated on another thread (a fault late in them).
TEST(PngRead, DamagedImageDataFailsAsBefore) {
  for (const auto& [width, height] : {std::pair{23, 26}, std::pair{1301, 1300}}) {
    fmttest::PngSpec s;
    s.width = width;
    s.height = height;
    s.rows = fmttest::PackRows(s.width, s.height, 3, 8);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3 + 1;
    const std::vector<std::uint8_t> filters = EveryFilterPairFor(height);
    const bytes png = WriteFiltered(s, filters);
    const TBitmap good = DecodePng(png.data(), png.size());
    const std::size_t idat0 = FindChunk(png, "IDAT"), idat1 = FindChunk(png, "IDAT", 1), idat2 = FindChunk(png, "IDAT", 2);
    auto changed = [&](const std::function<void(bytes&)>& change) {
      bytes b = png;
      change(b);
      return b;
    };
    std::vector<std::uint8_t> badFilter = filters;
    badFilter[static_cast<std::size_t>(height) - 3] = 5;
    bytes apart = png;  // a text chunk between the first two IDAT chunks
    bytes text;
    PutChunk(text, "tEXt", {'a', 0, 'b'});
    apart.insert(apart.begin() + static_cast<std::ptrdiff_t>(idat1), text.begin(), text.end());
    struct Case {
      const char* name;
      bytes data;
      std::string_view error;  // empty: loads as the undamaged file
    };
    const std::vector<Case> cases = {
        {"first IDAT's CRC wrong", changed([&](bytes& b) { b[idat1 - 1] ^= 1; }), msg::InvalidBitmap},
        {"last IDAT's CRC wrong", changed([&](bytes& b) { b[FindChunk(b, "IEND") - 1] ^= 1; }), msg::InvalidBitmap},
        {"cut inside the image data", bytes(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(idat1 + 20)),
         msg::ReadError},
        {"stream damaged, CRC right", changed([&](bytes& b) {
           b[idat0 + 8 + 12] ^= 0x5A;
           FixCrc(b, idat0);
         }),
         msg::InvalidBitmap},
        {"stream damaged late, CRC right", changed([&](bytes& b) {
           b[idat2 + 8 + 12] ^= 0x5A;
           FixCrc(b, idat2);
         }),
         msg::InvalidBitmap},
        {"filter type 5", WriteFiltered(s, badFilter), msg::InvalidBitmap},
        {"stream a row short", WriteFiltered(s, filters, [&](bytes& z) {
           // The rows again without the last, as their own stream.
           bytes raw(static_cast<std::size_t>(height) * rowBytes);
           libdeflate_decompressor* d = libdeflate_alloc_decompressor();
           libdeflate_zlib_decompress(d, z.data(), z.size(), raw.data(), raw.size(), nullptr);
           libdeflate_free_decompressor(d);
           raw.resize(raw.size() - rowBytes);
           libdeflate_compressor* c = libdeflate_alloc_compressor(6);
           z.resize(libdeflate_zlib_compress_bound(c, raw.size()));
           z.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), z.data(), z.size()));
           libdeflate_free_compressor(c);
         }),
         msg::InvalidBitmap},
        {"IDAT chunks apart", apart, msg::InvalidBitmap},
        {"Adler-32 wrong", WriteFiltered(s, filters, [](bytes& z) { z.back() ^= 1; }), msg::InvalidBitmap},
        {"bytes after the stream", WriteFiltered(s, filters, [](bytes& z) { z.insert(z.end(), {1, 2, 3}); }), {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(width) + " x " + std::to_string(height));
      TBitmap colour, darkest;
      EXPECT_EQ(FailureOf([&] { colour = DecodePng(c.data.data(), c.data.size()); }), c.error);
      EXPECT_EQ(FailureOf([&] { darkest = DecodePngDarkest(c.data.data(), c.data.size()); }), c.error);
      // Read on another thread; the rows taken as they are told.
      std::atomic<int> done{0};
      bool told = false;
      std::vector<std::uint8_t> taken;
      const std::string streamed = FailureOf([&] {
        const std::unique_ptr<PngDarkestReader> reader = PngDarkestReader::Open(c.data.data(), c.data.size());
        ASSERT_NE(reader, nullptr);
        std::string failure;
        std::thread reading([&] {
          failure = FailureOf([&] { reader->Read(&done); });
          if (!failure.empty()) TellRowsFailed(done);
        });
        for (int y = 0; y < height && WaitForRows(done, y + 1); ++y) {
          const std::uint8_t* row = reader->Picture().ScanLine(y);
          taken.insert(taken.end(), row, row + width);
        }
        reading.join();
        told = taken.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        if (!failure.empty()) throw EInvalidGraphic(failure);
      });
      EXPECT_EQ(streamed, c.error);
      EXPECT_EQ(told, c.error.empty());
      if (c.error.empty()) {
        EXPECT_EQ(fmttest::AllRgb(colour), fmttest::AllRgb(good));
        EXPECT_EQ(AllGrey(darkest), DarkestOf(good));
        EXPECT_EQ(taken, DarkestOf(good));
      }
    }
  }
}

}  // namespace
