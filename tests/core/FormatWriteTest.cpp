// Files bmpfx writes as PNG and TIFF, read back by the libraries themselves.

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/sysutils/Progress.h"
#include "imaging/Threshold.h"
#include "platform/formats/ImageFile.h"
#include "platform/formats/JpegCodec.h"
#include "platform/formats/PixelRules.h"
#include "platform/formats/PngCodec.h"
#include "platform/formats/TiffCodec.h"
#include "platform/formats/BmpFile.h"
#include "platform/sysutils/Exceptions.h"
#include "tests/core/BmpTestUtil.h"
#include "tests/core/FormatsTestUtil.h"

namespace {

namespace fs = std::filesystem;
using fmttest::AllRgb;
using fmttest::bytes;
using fmttest::Grey;
using fmttest::Sample;

// A picture of every kind bmpfx holds, written as PNG and TIFF, read back by
// the libraries themselves with the same colours; the kinds chosen.
TEST(FormatWrite, LibrariesReadBackTheSamePixels) {
  TBitmap source(29, 17, TBitmapFormat::Display());
  for (int y = 0; y < 17; ++y) {
    for (int x = 0; x < 29; ++x) source.SetPixel(x, y, static_cast<TColor>((x * 0x0912F3u + y * 0x35A1u) & 0xFFFFFF));
  }
  TBitmap mono = source;  // the result takes the source's size, as in bmpfx-cli
  ProgressSink progress;
  imaging::Effect(source, mono, 100, progress);
  TBitmap grey(29, 17, formats::GreyFormat());
  TBitmap indexed(29, 17, formats::IndexedFormat({0x0000FF, 0x00FF00, 0xFF0000, 0x123456}));
  TBitmap four(29, 17, [] {
    TBitmapFormat f;
    f.bitCount = 4;
    f.palette = {0x0000FF, 0x00FF00, 0x808080};
    f.clrUsed = 3;
    return f;
  }());
  for (int y = 0; y < 17; ++y) {
    for (int x = 0; x < 29; ++x) {
      grey.ScanLine(y)[x] = static_cast<std::uint8_t>(x * 9 + y);
      indexed.ScanLine(y)[x] = static_cast<std::uint8_t>((x + y) % 5);  // index 4: past the table, black
      four.ScanLine(y)[x / 2] = static_cast<std::uint8_t>(((x + y) % 4) * 0x11);
    }
  }
  TBitmap rgb32 = source;
  rgb32.SetPixelFormat(TPixelFormat::pf32bit);
  struct Case {
    const char* name;
    const TBitmap& picture;
    int pngBits;  // IHDR bit depth and colour type of the PNG written
    int pngType;
  };
  const std::vector<Case> cases = {
      {"1-bit", mono, 1, SPNG_COLOR_TYPE_GRAYSCALE},    {"grey", grey, 8, SPNG_COLOR_TYPE_GRAYSCALE},
      {"indexed", indexed, 8, SPNG_COLOR_TYPE_INDEXED}, {"4-bit", four, 8, SPNG_COLOR_TYPE_INDEXED},
      {"24-bit", source, 8, SPNG_COLOR_TYPE_TRUECOLOR}, {"32-bit", rgb32, 8, SPNG_COLOR_TYPE_TRUECOLOR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint32_t> want = AllRgb(c.picture);
    int w = 0, h = 0;
    const bytes png = EncodeImage(c.picture, ImageFormat::Png);
    EXPECT_EQ(fmttest::ReadPngRgb(png, w, h), want);
    EXPECT_EQ(w, 29);
    EXPECT_EQ(h, 17);
    EXPECT_EQ(png[24], c.pngBits);
    EXPECT_EQ(png[25], c.pngType);
    const bytes tiff = EncodeImage(c.picture, ImageFormat::Tiff);
    EXPECT_EQ(fmttest::ReadTiffRgb(tiff, w, h), want);
    // And our own readers agree.
    EXPECT_EQ(AllRgb(LoadImage(png.data(), png.size())), want);
    EXPECT_EQ(AllRgb(LoadImage(tiff.data(), tiff.size())), want);
  }
  // Black and white stays one bit.
  const bytes tiff = EncodeImage(mono, ImageFormat::Tiff);
  EXPECT_EQ(LoadImage(tiff.data(), tiff.size()).BitCount(), 1);
  EXPECT_EQ(LoadImage(EncodeImage(mono, ImageFormat::Png).data(), EncodeImage(mono, ImageFormat::Png).size()).BitCount(), 1);
}

// The zlib stream of a written PNG: its IDAT chunks joined.
bytes PngIdat(const bytes& png) {
  bytes idat;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::size_t size = (std::size_t{png[at]} << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
    if (std::equal(png.begin() + static_cast<std::ptrdiff_t>(at + 4), png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                   "IDAT")) {
      idat.insert(idat.end(), png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                  png.begin() + static_cast<std::ptrdiff_t>(at + 8 + size));
    }
    at += size + 12;
  }
  return idat;
}

// The stored rows of a written PNG, each after its filter byte.
bytes PngStoredRows(const bytes& png, std::size_t rowSize, std::size_t height) {
  const bytes idat = PngIdat(png);
  bytes raw((rowSize + 1) * height);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  const libdeflate_result r = libdeflate_zlib_decompress(d, idat.data(), idat.size(), raw.data(), raw.size(), nullptr);
  libdeflate_free_decompressor(d);
  EXPECT_EQ(r, LIBDEFLATE_SUCCESS);
  return raw;
}

// The filter byte of each row of a written PNG (IDAT inflated).
bytes PngRowFilters(const bytes& png, std::size_t rowSize, std::size_t height) {
  const bytes raw = PngStoredRows(png, rowSize, height);
  bytes filters;
  for (std::size_t y = 0; y < height; ++y) filters.push_back(raw[y * (rowSize + 1)]);
  return filters;
}

// Grey and colour rows each take the filter that suits them; rows made so
// that every filter wins somewhere decode back to the same pixels.
TEST(FormatWrite, EachPngFilterDecodesBack) {
  constexpr int kWidth = 64;
  // Sample of channel c at (x, y): zeros (None), a flat row (Sub), noise
  // beside a gentle ramp and that row again (Up), the noise above and a flat
  // right half (Paeth), then each sample the mean of its left and upper
  // neighbours (Average).
  auto noise = [](int x, int c) { return (x * 73 + 41 + c * 29) & 255; };
  std::vector<std::vector<std::vector<int>>> v(6, std::vector<std::vector<int>>(kWidth, std::vector<int>(3)));
  for (int c = 0; c < 3; ++c) {
    int left = 0;
    for (int x = 0; x < kWidth; ++x) {
      v[0][x][c] = 0;
      v[1][x][c] = 100;
      v[2][x][c] = v[3][x][c] = x < kWidth / 2 ? noise(x, c) : 200 + x - kWidth / 2;
      v[4][x][c] = x < kWidth / 2 ? noise(x, c) : 50;
      v[5][x][c] = left = (left + v[4][x][c]) >> 1;
    }
  }
  TBitmap rgb(kWidth, 6, TBitmapFormat::Display());
  TBitmap grey(kWidth, 6, formats::GreyFormat());
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      rgb.SetPixel(x, y, static_cast<TColor>(v[y][x][0] | v[y][x][1] << 8 | v[y][x][2] << 16));
      grey.ScanLine(y)[x] = static_cast<std::uint8_t>(v[y][x][0]);
    }
  }
  for (const auto& [name, picture, rowSize] :
       {std::tuple{"grey", &grey, kWidth}, std::tuple{"24-bit", &rgb, 3 * kWidth}}) {
    SCOPED_TRACE(name);
    const bytes png = EncodeImage(*picture, ImageFormat::Png);
    const bytes filters = PngRowFilters(png, static_cast<std::size_t>(rowSize), 6);
    ASSERT_EQ(filters.size(), 6u);
    EXPECT_EQ(filters[0], 0);  // None
    EXPECT_EQ(filters[1], 1);  // Sub
    EXPECT_EQ(filters[3], 2);  // Up
    EXPECT_EQ(filters[4], 4);  // Paeth
    EXPECT_EQ(filters[5], 3);  // Average
    int w = 0, h = 0;
    EXPECT_EQ(fmttest::ReadPngRgb(png, w, h), AllRgb(*picture));
    EXPECT_EQ(AllRgb(LoadImage(png.data(), png.size())), AllRgb(*picture));
  }
}

// A drawing (flat areas, a few colours, repeated shapes) compresses best
// with its rows unfiltered; those rows too decode back to the same pixels.
TEST(FormatWrite, DrawingRowsStayUnfiltered) {
  constexpr int kWidth = 96, kHeight = 40;
  constexpr std::uint32_t kColours[] = {0xFFFFFF, 0x1F4E79, 0xC00000, 0x70AD47};
  TBitmap rgb(kWidth, kHeight, TBitmapFormat::Display());
  TBitmap grey(kWidth, kHeight, formats::GreyFormat());
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const int colour = ((x / 6) * 7 + (y / 5) * 3) % 4;  // tiles in an irregular order
      rgb.SetPixel(x, y, static_cast<TColor>(kColours[colour]));
      grey.ScanLine(y)[x] = static_cast<std::uint8_t>(kColours[colour] >> 8);
    }
  }
  for (const auto& [name, picture, rowSize] :
       {std::tuple{"grey", &grey, kWidth}, std::tuple{"24-bit", &rgb, 3 * kWidth}}) {
    SCOPED_TRACE(name);
    const bytes png = EncodeImage(*picture, ImageFormat::Png);
    EXPECT_EQ(PngRowFilters(png, static_cast<std::size_t>(rowSize), kHeight), bytes(kHeight, 0));
    int w = 0, h = 0;
    EXPECT_EQ(fmttest::ReadPngRgb(png, w, h), AllRgb(*picture));
  }
}

// Black-and-white files are no larger than what the usual writers make of the
// same rows (zlib's default effort, which libdeflate's level 6 matches or
// beats): a page of text-like marks and a thresholded noisy photograph.
TEST(FormatWrite, BlackAndWhitePngIsAsSmallAsTheDefaultEffort) {
  constexpr int kWidth = 640, kHeight = 480;
  std::uint32_t seed = 12345;
  const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
  TBitmap page(kWidth, kHeight, TBitmapFormat::Monochrome());
  TBitmap noisy(kWidth, kHeight, TBitmapFormat::Monochrome());
  for (int y = 0; y < kHeight; ++y) {
    std::memset(page.ScanLine(y), 0xFF, page.Stride());
    for (int x = 0; x < kWidth; ++x) {
      if (next() % 100 < 40) noisy.ScanLine(y)[x >> 3] |= static_cast<std::uint8_t>(0x80u >> (x & 7));
    }
  }
  // Lines of words: marks of a few widths, a gap after each.
  for (int line = 20; line + 12 < kHeight; line += 24) {
    for (int x = 30; x < kWidth - 40;) {
      const int w = 3 + static_cast<int>(next() % 9);
      const int top = line + static_cast<int>(next() % 3);
      for (int y = top; y < line + 12; ++y) {
        for (int i = x; i < x + w; ++i) page.ScanLine(y)[i >> 3] &= static_cast<std::uint8_t>(~(0x80u >> (i & 7)));
      }
      x += w + 2 + (next() % 5 == 0 ? 8 : 0);
    }
  }
  for (const auto& [name, picture] : {std::pair{"page", &page}, std::pair{"noisy", &noisy}}) {
    SCOPED_TRACE(name);
    const bytes png = EncodeImage(*picture, ImageFormat::Png);
    const bytes raw = PngStoredRows(png, static_cast<std::size_t>(kWidth / 8), kHeight);
    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    bytes usual(libdeflate_zlib_compress_bound(c, raw.size()));
    usual.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), usual.data(), usual.size()));
    libdeflate_free_compressor(c);
    EXPECT_LE(PngIdat(png).size(), usual.size());
  }
}

// Rows of several pieces are deflated apart and joined into one stream: it
// inflates whole, to its Adler-32, into the rows, for drawn bits and noise
// (two levels), whatever bits each piece leaves in its last byte.
TEST(FormatWrite, RowsDeflatedInPiecesJoinIntoOneStream) {
  constexpr int kWidth = 8192, kHeight = 4200;  // 1025 bytes a stored row: eight pieces
  std::uint32_t seed = 99;
  const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
  TBitmap drawn(kWidth, kHeight, TBitmapFormat::Monochrome());
  TBitmap noisy(kWidth, kHeight, TBitmapFormat::Monochrome());
  for (int y = 0; y < kHeight; ++y) {
    std::memset(drawn.ScanLine(y), 0xFF, drawn.Stride());
    for (int i = 0; i < kWidth / 8; ++i) noisy.ScanLine(y)[i] = static_cast<std::uint8_t>(next());
    if (y % 40 < 25) {
      for (int x = static_cast<int>(next() % 64); x + 16 < kWidth; x += 8 + static_cast<int>(next() % 40)) {
        drawn.ScanLine(y)[x >> 3] = static_cast<std::uint8_t>(next());
      }
    }
  }
  for (const auto& [name, picture] : {std::pair{"drawn", &drawn}, std::pair{"noisy", &noisy}}) {
    SCOPED_TRACE(name);
    const bytes raw = PngStoredRows(EncodeImage(*picture, ImageFormat::Png), kWidth / 8, kHeight);
    bytes expected;
    for (int y = 0; y < kHeight; ++y) {
      expected.push_back(0);
      expected.insert(expected.end(), picture->ScanLine(y), picture->ScanLine(y) + kWidth / 8);
    }
    EXPECT_TRUE(raw == expected);
  }
}

// The value of a short tag in the first directory of a little-endian TIFF.
int TiffShortTag(const bytes& tiff, int tag) {
  auto at16 = [&](std::size_t i) { return tiff[i] | tiff[i + 1] << 8; };
  const std::size_t ifd = tiff[4] | tiff[5] << 8 | tiff[6] << 16 | std::size_t{tiff[7]} << 24;
  for (int i = 0; i < at16(ifd); ++i) {
    const std::size_t entry = ifd + 2 + 12 * static_cast<std::size_t>(i);
    if (at16(entry) == tag) return at16(entry + 8);
  }
  return -1;
}

// Group 4 has its short codes for long runs of the colour it calls white:
// the commoner colour of a black-and-white picture is written as white. The
// padding bits at the ends of the rows (set against the outcome here) are
// no pixels and count for neither.
TEST(FormatWrite, Group4CodesTheCommonerColourAsWhite) {
  constexpr int kWidth = 29, kHeight = 17, kPixels = kWidth * kHeight;
  const struct {
    const char* name;
    int black;  // pixels
    std::uint8_t padding;
    int photometric;
  } cases[] = {
      {"mostly black", kPixels / 2 + 13, 0xFF, PHOTOMETRIC_MINISBLACK},
      {"mostly white", kPixels / 2 - 13, 0x00, PHOTOMETRIC_MINISWHITE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBitmap picture(kWidth, kHeight, TBitmapFormat::Monochrome());
    for (int y = 0; y < kHeight; ++y) {
      std::uint8_t* row = picture.ScanLine(y);
      std::fill(row, row + 4, c.padding);
      for (int x = 0; x < kWidth; ++x) {
        const bool black = ((y * kWidth + x) * 37) % kPixels < c.black;  // spread over the picture
        const auto bit = static_cast<std::uint8_t>(0x80 >> (x % 8));
        row[x / 8] = static_cast<std::uint8_t>(black ? row[x / 8] & ~bit : row[x / 8] | bit);
      }
    }
    const bytes tiff = EncodeImage(picture, ImageFormat::Tiff);
    EXPECT_EQ(TiffShortTag(tiff, TIFFTAG_PHOTOMETRIC), c.photometric);
    EXPECT_EQ(TiffShortTag(tiff, TIFFTAG_COMPRESSION), COMPRESSION_CCITTFAX4);
    int w = 0, h = 0;
    EXPECT_EQ(fmttest::ReadTiffRgb(tiff, w, h), AllRgb(picture));
    EXPECT_EQ(AllRgb(LoadImage(tiff.data(), tiff.size())), AllRgb(picture));
  }
}

// The resolution survives PNG and TIFF.
TEST(FormatWrite, ResolutionCarriesOver) {
  TBitmapFormat f = TBitmapFormat::Display();
  f.xPelsPerMeter = 11811;  // 300 dpi
  f.yPelsPerMeter = 5906;   // 150 dpi
  const TBitmap b(4, 3, f);
  for (const ImageFormat format : {ImageFormat::Png, ImageFormat::Tiff}) {
    const bytes file = EncodeImage(b, format);
    const TBitmap back = LoadImage(file.data(), file.size());
    EXPECT_EQ(back.Format().xPelsPerMeter, 11811);
    EXPECT_EQ(back.Format().yPelsPerMeter, 5906);
  }
}

// The BMP result of thresholding each corpus picture, and the same result
// written as 1-bit PNG and as Group 4 TIFF, read back by the libraries: the
// same pixels at every threshold.
TEST(FormatWrite, BilevelResultsMatchTheBmpResultOverTheCorpus) {
  const fs::path suite = fs::path(BMPFX_BMPSUITE_DIR) / "g";
  if (!fs::is_directory(suite)) GTEST_SKIP() << "BMP corpus not found";
  int files = 0;
  for (const auto& e : fs::directory_iterator(suite)) {
    if (e.path().extension() != ".bmp") continue;
    const TBitmap picture = ReadBmpFile(e.path().string());
    for (const int threshold : {0, 128, 200}) {
      SCOPED_TRACE(e.path().filename().string() + " at " + std::to_string(threshold));
      TBitmap result = picture;
      ProgressSink progress;
      imaging::Effect(picture, result, threshold, progress);
      const bytes bmp = EncodeBmp(result);
      const std::vector<std::uint32_t> want = AllRgb(DecodeBmp(bmp.data(), bmp.size()));
      int w = 0, h = 0;
      EXPECT_EQ(fmttest::ReadPngRgb(EncodeImage(result, ImageFormat::Png), w, h), want);
      EXPECT_EQ(fmttest::ReadTiffRgb(EncodeImage(result, ImageFormat::Tiff), w, h), want);
    }
    ++files;
  }
  EXPECT_GT(files, 10);
}

}  // namespace
