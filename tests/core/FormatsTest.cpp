// PNG, TIFF and JPEG: pixels read from files the libraries wrote with pixels
// chosen here, files bmpfx writes read back by the libraries themselves, the
// shared pixel rules with literal values, and damaged files.

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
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
using fmttest::bytes;

// 0xRRGGBB of a TBitmap pixel (GetPixel gives 0x00BBGGRR).
std::uint32_t Rgb(const TBitmap& b, int x, int y) { return RowPixelToColor(b.GetPixel(x, y)); }

// Goes row by row from y = 0, left to right, the order in which the fmttest readers' results are
// compared with it. The result holds Width times Height values.
std::vector<std::uint32_t> AllRgb(const TBitmap& b) {
  std::vector<std::uint32_t> out;
  for (int y = 0; y < b.Height(); ++y) {
    for (int x = 0; x < b.Width(); ++x) out.push_back(Rgb(b, x, y));
  }
  return out;
}

// Copies one byte into all three channels: 200 (0xC8) gives 0xC8C8C8. A value above 255 would
// carry into the next channel.
std::uint32_t Grey(std::uint32_t v) { return v * 0x010101u; }

// A sample at (x, y, channel) of the given depth, covering the whole range.
std::uint32_t Sample(int x, int y, int c, int depth) {
  // Largest value the depth can hold, used as a mask: 15 at depth 4, 65535 at depth 16.
  const std::uint32_t max = (1u << depth) - 1;
  // Depends on nothing but its arguments, so a test can write a file from it and later work out
  // the expected pixel without keeping the samples. At (1, 0, 0) the sum is 37: depth 4 keeps 37 &
  // 15 = 5, while depth 16 gives 37 * 257 = 9509, or 0x2525, so that the low byte is filled too.
  return static_cast<std::uint32_t>((x * 37 + y * 101 + c * 59 + x * y) * (depth == 16 ? 257 : 1)) & max;
}

// Rows of samples as a PNG stores them (packed below 8 bits, big-endian 16).
bytes PackRows(int width, int height, int channels, int depth) {
  // Channels are interleaved within a pixel and rows run from y = 0. Since the samples depend on
  // y, a caller who needs a later row has to pack the ones before it as well.
  bytes rows;
  for (int y = 0; y < height; ++y) {
    // Starting afresh for each row keeps every row on a byte boundary.
    std::uint32_t acc = 0;
    int bits = 0;
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        const std::uint32_t v = Sample(x, y, c, depth);
        if (depth == 16) {
          rows.push_back(static_cast<std::uint8_t>(v >> 8));
          rows.push_back(static_cast<std::uint8_t>(v));
        } else if (depth == 8) {
          rows.push_back(static_cast<std::uint8_t>(v));
        } else {
          // The first sample ends up in the highest bits. Depths 1, 2 and 4 divide 8, so the count
          // reaches exactly 8 and no sample straddles two bytes; another depth below 8 would break
          // this.
          acc = (acc << depth) | v;
          bits += depth;
          if (bits == 8) {
            rows.push_back(static_cast<std::uint8_t>(acc));
            acc = 0;
            bits = 0;
          }
        }
      }
    }
    // Moves a partly filled last byte up to its high bits and leaves zeros as padding. For 13
    // one-bit samples, 5 bits are left over and shift up by 3, making two bytes a row.
    if (bits > 0) rows.push_back(static_cast<std::uint8_t>(acc << (8 - bits)));
  }
  return rows;
}

// Stretches a sample to 0..255. The division is exact because 1, 3, 15 and 255 all divide 255:
// depth 2 steps by 85, depth 4 by 17, and depth 8 is unchanged. The sample must already fit its
// depth.
std::uint32_t Widen(std::uint32_t v, int depth) { return depth == 16 ? formats::Narrow16(v) : v * 255 / ((1u << depth) - 1); }

// The pixel rules, with values worked out by hand.
TEST(PixelRules, NarrowingAndWhitePaper) {
  // The expected values are v / 257 rounded to the nearest whole number, with pairs on both sides
  // of a rounding step: 128 / 257 is just under a half and gives 0, 129 / 257 just over and gives
  // 1. Cutting off the low byte instead would give 0 for 129 and 127 for 32768 + 0 only by a
  // different rule, so the neighbours matter.
  const std::vector<std::pair<std::uint32_t, int>> narrow = {
      {0, 0}, {128, 0}, {129, 1}, {257, 1}, {32767, 127}, {32768, 128}, {65279, 254}, {65534, 255}, {65535, 255}};
  for (const auto& [v, want] : narrow) EXPECT_EQ(formats::Narrow16(v), want) << v;
  struct Over {
    std::uint32_t c, a;
    int want;
  };
  // Each value is (c * a + 255 * (255 - a)) / 255, rounded. For 200 at alpha 100 that is (20000 +
  // 39525) / 255 = 233.4, so 233; for 10 at 254 it is 10.96, so 11. Alpha 0 gives white paper and
  // alpha 255 the colour itself.
  for (const Over& o : std::vector<Over>{{0, 0, 255}, {0, 255, 0}, {0, 128, 127}, {200, 100, 233}, {255, 1, 255}, {10, 254, 11}}) {
    EXPECT_EQ(formats::OverWhite8(o.c, o.a), o.want) << o.c << " at " << o.a;
  }
  // Colour and alpha have 16 bits here, the result 8. For 4660 at 32768 the colour adds 2330 and
  // the paper 32767; their sum 35097 / 257 is 136.6, so 137.
  for (const Over& o : std::vector<Over>{{0, 32768, 127}, {4660, 32768, 137}, {65535, 0, 255}, {0, 65535, 0}, {1000, 40000, 102}}) {
    EXPECT_EQ(formats::OverWhite16(o.c, o.a), o.want) << o.c << " at " << o.a;
  }
}

// Every colour type and depth, plain and interlaced, against the samples the
// file was made of.
TEST(PngRead, EveryColourTypeAndDepth) {
  struct Case {
    std::uint8_t type, depth;
    int bitCount;  // of the picture read
  };
  // Of the depths here, one-bit grey alone stays one bit. Grey at 2 and 4 bits is widened to 8,
  // indexed pictures take 8 bits at every depth, and 16-bit samples are narrowed. Alpha adds
  // nothing to the bit count, because it is used up in laying the pixel over white.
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
  // Interlacing changes the order of the pixels in the file and not the picture, so both rounds
  // use the same samples and the same expected values.
  for (const bool interlaced : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("type " + std::to_string(c.type) + ", depth " + std::to_string(c.depth) +
                   (interlaced ? ", interlaced" : ""));
      fmttest::PngSpec s;
      // 13 x 11 is no multiple of 8 either way, so rows below 8 bits end in a partly filled byte
      // and the interlace passes meet uneven edges.
      s.width = 13;
      s.height = 11;
      s.colorType = c.type;
      s.depth = c.depth;
      s.interlaced = interlaced;
      // Samples per pixel follow from the colour type; palette and plain grey have one. The rows
      // must be packed with this count or they will not match the header.
      const int channels = c.type == SPNG_COLOR_TYPE_TRUECOLOR         ? 3
                           : c.type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4
                           : c.type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                                                                       : 1;
      s.rows = PackRows(s.width, s.height, channels, c.depth);
      if (c.type == SPNG_COLOR_TYPE_INDEXED) {
        // Fills all 2^depth entries, so that no index a sample can take falls outside the palette.
        // The unsigned product wraps harmlessly and the mask keeps 24 bits: entry 1 is 0x3779B1.
        for (std::uint32_t i = 0; i < (1u << c.depth); ++i) s.palette.push_back((i * 0x9E3779B1u) & 0xFFFFFF);
      }
      // The two resolutions differ, so a reader that swapped the axes would fail.
      s.ppmX = 3780;
      s.ppmY = 2000;
      const bytes png = fmttest::WritePng(s);
      const TBitmap b = LoadImage(png.data(), png.size());
      // The size is asserted first because the loops below read pixels up to 13 x 11.
      ASSERT_EQ(b.Width(), 13);
      ASSERT_EQ(b.Height(), 11);
      EXPECT_EQ(b.BitCount(), c.bitCount);
      EXPECT_EQ(b.Format().xPelsPerMeter, 3780);
      EXPECT_EQ(b.Format().yPelsPerMeter, 2000);
      for (int y = 0; y < 11; ++y) {
        for (int x = 0; x < 13; ++x) {
          // Gives back the very sample that PackRows put in the file at this place.
          auto v = [&](int ch) { return Sample(x, y, ch, c.depth); };
          std::uint32_t want = 0;
          switch (c.type) {
            case SPNG_COLOR_TYPE_GRAYSCALE: want = Grey(Widen(v(0), c.depth)); break;
            case SPNG_COLOR_TYPE_INDEXED: want = s.palette[v(0)]; break;
            case SPNG_COLOR_TYPE_TRUECOLOR:
              want = (Widen(v(0), c.depth) << 16) | (Widen(v(1), c.depth) << 8) | Widen(v(2), c.depth);
              break;
            case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
              // For grey with alpha, channel 0 is the colour and channel 1 the alpha. Samples of
              // 16 bits are blended at full depth before narrowing, since narrowing first could
              // round differently.
              want = Grey(c.depth == 16 ? formats::OverWhite16(v(0), v(1)) : formats::OverWhite8(v(0), v(1)));
              break;
            default: {
              // Channel 3 is the alpha shared by the three colour channels. The results are made
              // 32 bits wide before they are shifted into place.
              auto over = [&](int ch) {
                return std::uint32_t{c.depth == 16 ? formats::OverWhite16(v(ch), v(3)) : formats::OverWhite8(v(ch), v(3))};
              };
              want = (over(0) << 16) | (over(1) << 8) | over(2);
            }
          }
          // An assertion here ends the whole test at the first wrong pixel instead of printing one
          // failure for each of the rest.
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
  // Marks one grey value, not a position: the middle pixel, which holds 7, must come out white
  // while 0 and 200 keep their values.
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
  // The list may be shorter than the palette. Entry 0 has alpha 0 and turns white, entry 1 is
  // blended at alpha 100.
  pal.trnsAlpha = {0, 100};  // entry 2 stays opaque
  png = fmttest::WritePng(pal);
  b = DecodePng(png.data(), png.size());
  // Each channel is blended on its own: 0xC8 is 200, which at alpha 100 becomes 233, as in the
  // table of the pixel-rule test.
  const std::uint32_t half = (std::uint32_t{formats::OverWhite8(0xC8, 100)} << 16) |
                             (std::uint32_t{formats::OverWhite8(0x64, 100)} << 8) | formats::OverWhite8(0x32, 100);
  EXPECT_EQ(AllRgb(b), (std::vector<std::uint32_t>{0xFFFFFF, half, 0x102030}));
}

// A picture of every kind bmpfx holds, written as PNG and TIFF, read back by
// the libraries themselves with the same colours; the kinds chosen.
TEST(FormatWrite, LibrariesReadBackTheSamePixels) {
  // The odd width matters: 29 pixels take 3 bits less than 4 bytes at one bit, and leave half a
  // byte over at four bits.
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
    // Three colours where four bits could index sixteen, so index 3, written below, lies past the
    // table.
    f.palette = {0x0000FF, 0x00FF00, 0x808080};
    f.clrUsed = 3;
    return f;
  }());
  for (int y = 0; y < 17; ++y) {
    for (int x = 0; x < 29; ++x) {
      grey.ScanLine(y)[x] = static_cast<std::uint8_t>(x * 9 + y);
      indexed.ScanLine(y)[x] = static_cast<std::uint8_t>((x + y) % 5);  // index 4: past the table, black
      // Writes the same index into both halves of the byte, and an odd x overwrites what the even
      // x before it wrote. At y = 0 the first byte is 0x00 and then 0x11, so pixels 0 and 1 both
      // have index 1.
      four.ScanLine(y)[x / 2] = static_cast<std::uint8_t>(((x + y) % 4) * 0x11);
    }
  }
  TBitmap rgb32 = source;
  // The PNG of this picture is still expected to be plain truecolour: the fourth byte of a pixel
  // is not written as alpha.
  rgb32.SetPixelFormat(TPixelFormat::pf32bit);
  struct Case {
    const char* name;
    // A reference, so the bitmaps above have to outlive the table.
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
    // The expected colours come from the bitmap in memory. The library's reader is compared with
    // them before LoadImage is, so a fault shared by the writer and the reader here cannot hide
    // itself.
    const bytes png = EncodeImage(c.picture, ImageFormat::Png);
    EXPECT_EQ(fmttest::ReadPngRgb(png, w, h), want);
    EXPECT_EQ(w, 29);
    EXPECT_EQ(h, 17);
    // IHDR data begins at byte 16 with 8 bytes of sizes, which puts the bit depth at 24 and the
    // colour type at 25.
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
  // The colour comparison above would also pass for an 8-bit picture holding black and white, so
  // the bit count is checked separately.
  EXPECT_EQ(LoadImage(tiff.data(), tiff.size()).BitCount(), 1);
  EXPECT_EQ(LoadImage(EncodeImage(mono, ImageFormat::Png).data(), EncodeImage(mono, ImageFormat::Png).size()).BitCount(), 1);
}

// The filter byte of each row of a written PNG (IDAT inflated).
bytes PngRowFilters(const bytes& png, std::size_t rowSize, std::size_t height) {
  // The compressed data may be spread over several IDAT chunks that form a single zlib stream, so
  // they are joined before inflating.
  bytes idat;
  // Starts after the 8-byte signature. A chunk takes at least 12 bytes: length, type and CRC
  // around its data.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::size_t size = (std::size_t{png[at]} << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
    if (std::equal(png.begin() + static_cast<std::ptrdiff_t>(at + 4), png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                   "IDAT")) {
      idat.insert(idat.end(), png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                  png.begin() + static_cast<std::ptrdiff_t>(at + 8 + size));
    }
    // The length counts the data alone. IHDR has 13 bytes of it, so the next chunk begins at 8 +
    // 13 + 12 = 33.
    at += size + 12;
  }
  // Each stored row has one filter byte before its pixels. With a null pointer for the actual
  // size, libdeflate succeeds only if the output fills the buffer exactly, so a wrong rowSize or
  // height shows up as a failed result.
  bytes raw((rowSize + 1) * height);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  const libdeflate_result r = libdeflate_zlib_decompress(d, idat.data(), idat.size(), raw.data(), raw.size(), nullptr);
  libdeflate_free_decompressor(d);
  EXPECT_EQ(r, LIBDEFLATE_SUCCESS);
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
  // Indexed as row, x, channel. Each row is built on the one above, because a PNG filter predicts
  // from the left, upper and upper-left neighbours.
  std::vector<std::vector<std::vector<int>>> v(6, std::vector<std::vector<int>>(kWidth, std::vector<int>(3)));
  for (int c = 0; c < 3; ++c) {
    // PNG takes the neighbour left of the first pixel as 0, and the Average row must start from
    // the same value.
    int left = 0;
    for (int x = 0; x < kWidth; ++x) {
      v[0][x][c] = 0;
      v[1][x][c] = 100;
      // One assignment makes rows 2 and 3 identical, so Up leaves nothing but zeros in row 3. The
      // ramp runs from 200 to 231.
      v[2][x][c] = v[3][x][c] = x < kWidth / 2 ? noise(x, c) : 200 + x - kWidth / 2;
      // On the left the noise repeats the row above. On the right, 50 follows 50 under a ramp that
      // rises by 1, and Paeth picks the left neighbour there, so both halves leave mostly zeros.
      v[4][x][c] = x < kWidth / 2 ? noise(x, c) : 50;
      // Rounds down as the Average filter does, so the prediction is exact. In channel 0 the first
      // sample is (0 + 41) >> 1 = 20, and it becomes the left neighbour of the second.
      v[5][x][c] = left = (left + v[4][x][c]) >> 1;
    }
  }
  TBitmap rgb(kWidth, 6, TBitmapFormat::Display());
  TBitmap grey(kWidth, 6, formats::GreyFormat());
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // TColor has red in its low byte, so channel 0 is red and channel 2 blue.
      rgb.SetPixel(x, y, static_cast<TColor>(v[y][x][0] | v[y][x][1] << 8 | v[y][x][2] << 16));
      grey.ScanLine(y)[x] = static_cast<std::uint8_t>(v[y][x][0]);
    }
  }
  // The row size is in bytes without the filter byte: 64 for grey and 192 for 24-bit.
  for (const auto& [name, picture, rowSize] :
       {std::tuple{"grey", &grey, kWidth}, std::tuple{"24-bit", &rgb, 3 * kWidth}}) {
    SCOPED_TRACE(name);
    const bytes png = EncodeImage(*picture, ImageFormat::Png);
    const bytes filters = PngRowFilters(png, static_cast<std::size_t>(rowSize), 6);
    // Asserted, since the checks below index the vector. Row 2 has no check of its own; it is
    // there to give row 3 something to repeat.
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
      // Tiles are 6 wide and 5 high. Along the top the colours run 0, 3, 2, 1 and start over, and
      // the row of tiles below begins with 3.
      const int colour = ((x / 6) * 7 + (y / 5) * 3) % 4;  // tiles in an irregular order
      rgb.SetPixel(x, y, static_cast<TColor>(kColours[colour]));
      // Takes the middle byte of the colour: 0xFF, 0x4E, 0x00 and 0xAD, so the four colours stay
      // four different greys.
      grey.ScanLine(y)[x] = static_cast<std::uint8_t>(kColours[colour] >> 8);
    }
  }
  for (const auto& [name, picture, rowSize] :
       {std::tuple{"grey", &grey, kWidth}, std::tuple{"24-bit", &rgb, 3 * kWidth}}) {
    SCOPED_TRACE(name);
    const bytes png = EncodeImage(*picture, ImageFormat::Png);
    // Expects filter 0 for all 40 rows. Picking a filter row by row from the size of its
    // differences could choose otherwise.
    EXPECT_EQ(PngRowFilters(png, static_cast<std::size_t>(rowSize), kHeight), bytes(kHeight, 0));
    int w = 0, h = 0;
    EXPECT_EQ(fmttest::ReadPngRgb(png, w, h), AllRgb(*picture));
  }
}

// The value of a short tag in the first directory of a little-endian TIFF.
int TiffShortTag(const bytes& tiff, int tag) {
  // Reads the low byte first, so the helper fits little-endian files alone.
  auto at16 = [&](std::size_t i) { return tiff[i] | tiff[i + 1] << 8; };
  const std::size_t ifd = tiff[4] | tiff[5] << 8 | tiff[6] << 16 | std::size_t{tiff[7]} << 24;
  for (int i = 0; i < at16(ifd); ++i) {
    // Entries of 12 bytes follow the two-byte count: with the directory at 8, they begin at 10, 22
    // and so on.
    const std::size_t entry = ifd + 2 + 12 * static_cast<std::size_t>(i);
    // A single short is stored in the entry itself, in the first two bytes of the value field at
    // +8, so there is no offset to follow.
    if (at16(entry) == tag) return at16(entry + 8);
  }
  // No 16-bit value can be -1, so a missing tag is never mistaken for a stored one.
  return -1;
}

// Group 4 has its short codes for long runs of the colour it calls white:
// the commoner colour of a black-and-white picture is written as white. The
// padding bits at the ends of the rows (set against the outcome here) are
// no pixels and count for neither.
TEST(FormatWrite, Group4CodesTheCommonerColourAsWhite) {
  constexpr int kWidth = 29, kHeight = 17, kPixels = kWidth * kHeight;
  // Of 493 pixels, 259 are black in the first case and 233 in the second. The 3 padding bits of 17
  // rows add 51 of the other colour: counted by mistake, they would make 285 white against 259
  // black in the first case, and turn the second round as well.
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
      // 29 pixels take four bytes. The padding has to go in first, since the loop below changes
      // just the 29 pixel bits and leaves the last 3 as they are.
      std::fill(row, row + 4, c.padding);
      for (int x = 0; x < kWidth; ++x) {
        // 37 shares no factor with 493 = 17 * 29, so the products modulo 493 take each value from
        // 0 to 492 once, and exactly c.black pixels turn out black.
        const bool black = ((y * kWidth + x) * 37) % kPixels < c.black;  // spread over the picture
        const auto bit = static_cast<std::uint8_t>(0x80 >> (x % 8));
        // A set bit is white in this monochrome format, so black clears the bit.
        row[x / 8] = static_cast<std::uint8_t>(black ? row[x / 8] & ~bit : row[x / 8] | bit);
      }
    }
    const bytes tiff = EncodeImage(picture, ImageFormat::Tiff);
    // Group 4 treats 0 bits as white. With min-is-black a 0 bit shows as black, which is how a
    // mostly black picture gets the short codes.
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
  // Pixels per metre are dpi / 0.0254: 300 gives 11811.02 and 150 gives 5905.5, rounded up.
  // Different values for x and y would reveal swapped axes.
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

// TIFF pages of every kind read, strips and tiles, every compression.
TEST(TiffRead, KindsAndCompressions) {
  // A tile of 0 means strips, any other value the side of a square tile. The extra field says how
  // the fourth sample is to be read, and bitCount is what the loaded picture must have.
  struct Case {
    const char* name;
    std::uint16_t photometric, bits, samples, extra;
    std::uint16_t compression;
    int tile;
    int bitCount;
  };
  const std::vector<Case> cases = {
      {"min-is-white G4", PHOTOMETRIC_MINISWHITE, 1, 1, 0, COMPRESSION_CCITTFAX4, 0, 1},
      {"min-is-black G3", PHOTOMETRIC_MINISBLACK, 1, 1, 0, COMPRESSION_CCITTFAX3, 0, 1},
      {"bilevel PackBits tiles", PHOTOMETRIC_MINISBLACK, 1, 1, 0, COMPRESSION_PACKBITS, 16, 1},
      {"grey 8 LZW", PHOTOMETRIC_MINISBLACK, 8, 1, 0, COMPRESSION_LZW, 0, 8},
      {"grey 16 Deflate tiles", PHOTOMETRIC_MINISBLACK, 16, 1, 0, COMPRESSION_ADOBE_DEFLATE, 16, 8},
      {"min-is-white grey 8", PHOTOMETRIC_MINISWHITE, 8, 1, 0, COMPRESSION_NONE, 0, 8},
      {"palette 8", PHOTOMETRIC_PALETTE, 8, 1, 0, COMPRESSION_PACKBITS, 0, 8},
      {"palette 4 tiles", PHOTOMETRIC_PALETTE, 4, 1, 0, COMPRESSION_NONE, 16, 8},
      {"RGB 8", PHOTOMETRIC_RGB, 8, 3, 0, COMPRESSION_NONE, 0, 24},
      {"RGB 16 LZW tiles", PHOTOMETRIC_RGB, 16, 3, 0, COMPRESSION_LZW, 16, 24},
      {"RGBA 8 unassociated", PHOTOMETRIC_RGB, 8, 4, EXTRASAMPLE_UNASSALPHA, COMPRESSION_ADOBE_DEFLATE, 0, 24},
      {"RGBA 16 associated", PHOTOMETRIC_RGB, 16, 4, EXTRASAMPLE_ASSOCALPHA, COMPRESSION_NONE, 0, 24},
  };
  // Neither side is a multiple of 16, so the tiled cases, 3 tiles across and 2 down, have tiles
  // that reach past the picture.
  const int width = 37, height = 21;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fmttest::TiffSpec s;
    s.width = width;
    s.height = height;
    s.photometric = c.photometric;
    s.bits = c.bits;
    s.samples = c.samples;
    s.extra = c.extra;
    s.compression = c.compression;
    s.tile = c.tile;
    s.xRes = 300;
    s.yRes = 300;
    // Rounded up to whole bytes: 37 pixels take 5 bytes at one bit and 19 at four.
    const std::size_t rowBytes = (std::size_t{width} * c.bits * c.samples + 7) / 8;
    bytes rows;
    for (int y = 0; y < height; ++y) {
      bytes row = PackRows(width, 1, c.samples, c.bits == 16 ? 8 : c.bits);
      for (int x = 0; x < width; ++x) {
        for (int ch = 0; ch < c.samples; ++ch) {
          if (c.bits == 16) {
            // The two bytes are copied as they lie in memory, in the machine's own order. PackRows
            // would not do here, as it puts the high byte first.
            std::uint16_t v = static_cast<std::uint16_t>(Sample(x, y, ch, 16));
            // Associated alpha means that the stored colour is already multiplied by it. At (1, 0)
            // red is 9509 and alpha 54998, so 7980 is stored.
            if (c.extra == EXTRASAMPLE_ASSOCALPHA && ch < 3) v = static_cast<std::uint16_t>(v * std::uint64_t{Sample(x, y, 3, 16)} / 65535);
            rows.insert(rows.end(), reinterpret_cast<std::uint8_t*>(&v), reinterpret_cast<std::uint8_t*>(&v) + 2);
          }
        }
      }
      if (c.bits != 16) {
        // PackRows starts at row 0 each time, so it packs y + 1 rows and the last one is kept.
        row = PackRows(width, y + 1, c.samples, c.bits);
        rows.insert(rows.end(), row.end() - static_cast<std::ptrdiff_t>(rowBytes), row.end());
      }
    }
    s.rows = rows;
    if (c.photometric == PHOTOMETRIC_PALETTE) {
      // One entry for each possible index. At 8 bits the red values wrap past 65535, which does no
      // harm because the expected colours are taken from the stored entries.
      for (int i = 0; i < (1 << c.bits); ++i) {
        s.red.push_back(static_cast<std::uint16_t>(i * 1000));
        s.green.push_back(static_cast<std::uint16_t>(65535 - i * 200));
        s.blue.push_back(static_cast<std::uint16_t>(i * 257));
      }
    }
    const bytes tiff = fmttest::WriteTiff(s);
    const TBitmap b = LoadImage(tiff.data(), tiff.size());
    ASSERT_EQ(b.Width(), width);
    ASSERT_EQ(b.Height(), height);
    EXPECT_EQ(b.BitCount(), c.bitCount);
    EXPECT_EQ(b.Format().xPelsPerMeter, 11811);
    // The pixels from the samples the file was made of.
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        auto v = [&](int ch) { return Sample(x, y, ch, c.bits); };
        auto narrow = [&](std::uint32_t s) { return c.bits == 16 ? std::uint32_t{formats::Narrow16(s)} : s; };
        std::uint32_t want = 0;
        if (c.bits == 1) {
          // White if the bit is 1 and 1 means white, or if the bit is 0 and 0 means white.
          want = (v(0) == 1) == (c.photometric == PHOTOMETRIC_MINISBLACK) ? 0xFFFFFF : 0;
        } else if (c.photometric == PHOTOMETRIC_MINISBLACK) {
          want = Grey(narrow(v(0)));
        } else if (c.photometric == PHOTOMETRIC_MINISWHITE) {
          // Needs no narrowing, as the one grey min-is-white case has 8 bits.
          want = Grey(255 - v(0));
        } else if (c.photometric == PHOTOMETRIC_PALETTE) {
          // Entry 1 has red 1000, green 65335 and blue 257, whose high bytes give 0x03FF01.
          const std::size_t i = v(0);
          // Colour maps give their entries' high bytes.
          want = (std::uint32_t{s.red[i]} >> 8 << 16) | (std::uint32_t{s.green[i]} >> 8 << 8) | (s.blue[i] >> 8);
        } else {
          std::uint32_t ch[3];
          for (int k = 0; k < 3; ++k) {
            if (c.extra == EXTRASAMPLE_UNASSALPHA) {
              ch[k] = formats::OverWhite8(v(k), v(3));
            } else if (c.extra == EXTRASAMPLE_ASSOCALPHA) {
              // Repeats the multiplication done when the rows were built, with the same rounding
              // down.
              const std::uint32_t a = v(3), stored = static_cast<std::uint32_t>(v(k) * std::uint64_t{a} / 65535);
              // The colour has its alpha in it already, so just the paper's share is added: 7980 +
              // 65535 - 54998 = 18517, which narrows to 72. Adding before subtracting keeps the
              // unsigned sum from going below zero.
              ch[k] = formats::Narrow16(std::min<std::uint32_t>(65535, stored + 65535 - a));
            } else {
              ch[k] = narrow(v(k));
            }
          }
          want = (ch[0] << 16) | (ch[1] << 8) | ch[2];
        }
        ASSERT_EQ(Rgb(b, x, y), want) << x << "," << y;
      }
    }
  }
}

// A multi-page file gives its first page; JPEG-in-TIFF reads.
TEST(TiffRead, FirstPageAndJpegCompression) {
  fmttest::TiffSpec s;
  s.width = 16;
  s.height = 16;
  s.rows = PackRows(16, 16, 3, 8);
  s.pages = 3;
  const bytes multi = fmttest::WriteTiff(s);
  int w = 0, h = 0;
  EXPECT_EQ(AllRgb(LoadImage(multi.data(), multi.size())), fmttest::ReadTiffRgb(multi, w, h));
  s.pages = 1;
  s.compression = COMPRESSION_JPEG;
  // Puts the whole picture in one strip. JPEG works in blocks of 8 or 16 rows, and 16 suits both.
  s.rowsPerStrip = 16;
  const bytes jpeg = fmttest::WriteTiff(s);
  const std::vector<std::uint32_t> library = fmttest::ReadTiffRgb(jpeg, w, h);
  const std::vector<std::uint32_t> ours = AllRgb(LoadImage(jpeg.data(), jpeg.size()));
  // Sizes must agree before the loop uses one index for both vectors.
  ASSERT_EQ(ours.size(), library.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    // Compares red, green and blue apart and allows a difference of 2, since two ways of decoding
    // lossy data may round differently.
    for (int sh = 0; sh < 24; sh += 8) ASSERT_NEAR(static_cast<int>((ours[i] >> sh) & 0xFF), static_cast<int>((library[i] >> sh) & 0xFF), 2);
  }
}

TEST(JpegRead, BaselineProgressiveGreyAndDensity) {
  // 33 x 19 is no multiple of 8, so the blocks at the right and lower edges are only partly used.
  const bytes colour = PackRows(33, 19, 3, 8), grey = PackRows(33, 19, 1, 8);
  for (const bool progressive : {false, true}) {
    for (const int components : {1, 3}) {
      SCOPED_TRACE(std::string(progressive ? "progressive" : "baseline") + (components == 1 ? ", grey" : ", colour"));
      const bytes jpeg = fmttest::WriteJpeg(33, 19, components, components == 1 ? grey : colour, progressive, 90, 200);
      const TBitmap b = LoadImage(jpeg.data(), jpeg.size());
      EXPECT_EQ(b.BitCount(), components == 1 ? 8 : 24);
      // JPEG loses detail, so the pixels are compared with the library's own decoding and not with
      // the samples that went in.
      EXPECT_EQ(AllRgb(b), fmttest::ReadJpegRgb(jpeg));
      EXPECT_EQ(b.Format().xPelsPerMeter, 7874);  // 200 dpi
    }
  }
}

// The BMP result of thresholding each corpus picture, and the same result
// written as 1-bit PNG and as Group 4 TIFF, read back by the libraries: the
// same pixels at every threshold.
TEST(FormatWrite, BilevelResultsMatchTheBmpResultOverTheCorpus) {
  const fs::path suite = fs::path(BMPFX_BMPSUITE_DIR) / "g";
  // Without the pictures the test is skipped, not failed.
  if (!fs::is_directory(suite)) GTEST_SKIP() << "BMP corpus not found";
  int files = 0;
  for (const auto& e : fs::directory_iterator(suite)) {
    if (e.path().extension() != ".bmp") continue;
    const TBitmap picture = ReadBmpFile(e.path().string());
    for (const int threshold : {0, 128, 200}) {
      SCOPED_TRACE(e.path().filename().string() + " at " + std::to_string(threshold));
      // A new copy for each threshold, so that no round starts from the result of the one before.
      TBitmap result = picture;
      ProgressSink progress;
      imaging::Effect(picture, result, threshold, progress);
      const bytes bmp = EncodeBmp(result);
      // The expected pixels pass through a BMP file too, so the three formats are compared as they
      // would be read back from disk.
      const std::vector<std::uint32_t> want = AllRgb(DecodeBmp(bmp.data(), bmp.size()));
      int w = 0, h = 0;
      EXPECT_EQ(fmttest::ReadPngRgb(EncodeImage(result, ImageFormat::Png), w, h), want);
      EXPECT_EQ(fmttest::ReadTiffRgb(EncodeImage(result, ImageFormat::Tiff), w, h), want);
    }
    ++files;
  }
  // Keeps the test from passing on a folder with few or no BMP files in it.
  EXPECT_GT(files, 10);
}

// Damaged files of each format fail with the texts the BMP reader uses.
TEST(FormatRead, DamagedFilesFailCleanly) {
  TBitmap picture(64, 48, TBitmapFormat::Display());
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) picture.SetPixel(x, y, static_cast<TColor>((x * 0x1F3A5u + y * 0x77u) & 0xFFFFFF));
  }
  const bytes png = EncodeImage(picture, ImageFormat::Png);
  const bytes tiff = EncodeImage(picture, ImageFormat::Tiff);
  const bytes jpeg = fmttest::WriteJpeg(64, 48, 3, PackRows(64, 48, 3, 8), false);
  enum class Want { Read, Invalid, Memory };
  struct Case {
    const char* name;
    bytes data;
    Want want;
  };
  // The cuts leave the kept bytes untouched, so running out of data is the one thing wrong with
  // these files.
  auto cut = [](const bytes& b, std::size_t n) { return bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); };
  auto flip = [](bytes b, std::size_t at) {
    b[at] ^= 0x40;
    return b;
  };
  auto patch32be = [](bytes b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    return b;
  };
  std::vector<Case> cases = {
      {"PNG cut in the header", cut(png, 20), Want::Read},
      {"PNG cut in the pixels", cut(png, png.size() / 2), Want::Read},
      {"PNG cut before its last rows", cut(png, png.size() - 40), Want::Read},
      {"PNG with a bad header CRC", flip(png, 29), Want::Invalid},
      {"PNG with a bad pixel-data CRC", flip(png, png.size() / 2), Want::Invalid},
      {"TIFF cut in the pixels", cut(tiff, tiff.size() / 3), Want::Read},
      // A directory that is not there reads as a file that ends early.
      {"TIFF with its directory past the end", [&] {
         bytes b = tiff;
         // The high byte at 7 stays as it was; the three lower ones are enough to point past the
         // end.
         b[4] = b[5] = b[6] = 0x7F;
         return b;
       }(), Want::Read},
      {"TIFF header only", cut(tiff, 8), Want::Read},
      {"TIFF with a broken directory", [&] {
         bytes b = tiff;
         const std::size_t ifd = b[4] | (b[5] << 8) | (b[6] << 16) | (std::size_t{b[7]} << 24);
         b[ifd] = b[ifd + 1] = 0;  // no entries at all
         return b;
       }(), Want::Invalid},
      {"JPEG cut in the pixels", cut(jpeg, jpeg.size() / 2), Want::Read},
      {"JPEG cut in the header", cut(jpeg, 30), Want::Read},
      {"JPEG with garbage after its start", [&] {
         bytes b = cut(jpeg, 2);
         // 0x55 is never a marker byte, so no JPEG segment can be found in the filler.
         b.insert(b.end(), 100, 0x55);
         b.insert(b.end(), {0xFF, 0xD9});  // and its end: not cut
         return b;
       }(), Want::Invalid},
  };
  // Bombs: small files whose headers claim 60000 x 60000.
  {
    // PNG: IHDR sizes patched, its CRC made right again.
    bytes b = patch32be(png, 16, 60000);
    b = patch32be(b, 20, 60000);
    // Without a correct CRC the file would count as invalid, and the check on its size would go
    // untested.
    b = patch32be(b, 29, fmttest::Crc32(b.data() + 12, 17));
    cases.push_back({"PNG bomb", b, Want::Memory});
    // JPEG: the frame header's sizes.
    bytes j = jpeg;
    for (std::size_t i = 2; i + 8 < j.size(); ++i) {
      if (j[i] == 0xFF && j[i + 1] == 0xC0) {
        // The high bytes of height and width, then the low bytes: 0xEA60 is 60000. The search
        // stops at the first match so that later data stays as it was.
        j[i + 5] = j[i + 7] = 0xEA;
        j[i + 6] = j[i + 8] = 0x60;
        break;
      }
    }
    cases.push_back({"JPEG bomb", j, Want::Memory});
    // At three bytes a pixel, 60000 x 60000 would need 10.8 billion bytes, so the refusal has to
    // come from the claimed size, not from the little data behind it.
    fmttest::TiffSpec s;
    s.width = 60000;
    s.height = 60000;
    s.compression = COMPRESSION_ADOBE_DEFLATE;
    s.rowsPerStrip = 60000;
    cases.push_back({"TIFF bomb", fmttest::WriteTiffHeaderOnly(s), Want::Memory});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)LoadImage(c.data.data(), c.data.size());
      // A file that loads is a failure too; it is recorded and the loop continues with the next
      // case.
      ADD_FAILURE() << "loaded";
    } catch (const EReadError& e) {
      EXPECT_EQ(c.want, Want::Read) << "read error";
      EXPECT_EQ(std::string(e.what()), msg::ReadError);
    } catch (const EInvalidGraphic& e) {
      EXPECT_EQ(c.want, Want::Invalid) << "invalid";
      EXPECT_EQ(std::string(e.what()), msg::InvalidBitmap);
    } catch (const EOutOfResources&) {
      EXPECT_EQ(c.want, Want::Memory) << "memory";
    }
  }
  // CMYK is refused, not guessed at.
  fmttest::TiffSpec cmyk;
  cmyk.width = 4;
  cmyk.height = 4;
  cmyk.photometric = PHOTOMETRIC_SEPARATED;
  cmyk.samples = 4;
  cmyk.rows = bytes(64, 9);
  const bytes file = fmttest::WriteTiff(cmyk);
  EXPECT_THROW((void)LoadImage(file.data(), file.size()), EInvalidGraphic);
}

// The second argument, if given, decides over the extension, and case does not matter in either. A
// name without an extension means BMP, and the dot in dir.d belongs to the folder, so it does not
// count.
TEST(ImageFile, FormatsByNameAndChoice) {
  EXPECT_EQ(FormatForOutput("a/b.PNG", ""), ImageFormat::Png);
  EXPECT_EQ(FormatForOutput("x.tif", ""), ImageFormat::Tiff);
  EXPECT_EQ(FormatForOutput("x.Tiff", ""), ImageFormat::Tiff);
  EXPECT_EQ(FormatForOutput("x.bmp", ""), ImageFormat::Bmp);
  EXPECT_EQ(FormatForOutput("/dev/null", ""), ImageFormat::Bmp);
  EXPECT_EQ(FormatForOutput("dir.d/name", ""), ImageFormat::Bmp);
  EXPECT_EQ(FormatForOutput("x.jpg", "png"), ImageFormat::Png);
  EXPECT_EQ(FormatForOutput("x.png", "TIFF"), ImageFormat::Tiff);
  // JPEG can be read but not chosen for output. An extension that is not known is refused instead
  // of falling back to BMP, and so is a bad choice beside a good extension.
  EXPECT_THROW(FormatForOutput("x.jpg", ""), EUnknownFormat);
  EXPECT_THROW(FormatForOutput("x.gif", ""), EUnknownFormat);
  EXPECT_THROW(FormatForOutput("x.png", "jpeg"), EUnknownFormat);
  EXPECT_FALSE(FormatFromName("jpg"));
}

}  // namespace
