// JPEG files cut anywhere, and the EXIF orientation of an APP1 segment.

#include <gtest/gtest.h>
#include "tests/core/BmpTestUtil.h"
#include "platform/formats/BmpFile.h"
#include "platform/formats/TiffCodec.h"
#include "platform/formats/PngCodec.h"
#include "platform/formats/PixelRules.h"
#include "platform/formats/JpegCodec.h"
#include "imaging/Threshold.h"
#include "platform/sysutils/Progress.h"
#include <tuple>
#include <functional>
#include <filesystem>
#include <algorithm>
#include <libdeflate.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/formats/ImageFile.h"
#include "platform/sysutils/Exceptions.h"
#include "tests/core/FormatsTestUtil.h"

namespace {

using fmttest::bytes;

// Builds JPEG files in memory and checks what the reader makes of them when they are cut short,
// carry an orientation tag, are grey or progressive, or are decoded by two threads. JPEG is lossy,
// so decoded pixels are not held against the source samples: they are compared with what
// ReadJpegRgb gets from the same file, or with a one-thread decode. Samples are interleaved bytes,
// three a pixel in colour.
bytes Picture(int width, int height) {
  bytes samples;
  for (int i = 0; i < width * height * 3; ++i) samples.push_back(static_cast<std::uint8_t>(i * 7 + i / 97));
  return samples;
}

// A file that ends early, in its header or in any scan, fails with the read
// error, baseline and progressive alike.
TEST(JpegRead, EveryCutIsTheReadError) {
  for (const bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "baseline");
    const bytes jpeg = fmttest::WriteJpeg(48, 40, 3, Picture(48, 40), progressive);
    // Three bytes leave little more than the start marker; the last two cuts take the end marker
    // away, whole or by half, so complete scans alone must not pass for a complete file.
    std::vector<std::size_t> cuts = {3, 4, 10, 21, 30, 60, 100, 150, 200, jpeg.size() - 2, jpeg.size() - 1};
    for (std::size_t n = 250; n < jpeg.size(); n += jpeg.size() / 23) cuts.push_back(n);
    for (const std::size_t n : cuts) {
      SCOPED_TRACE("cut to " + std::to_string(n) + " of " + std::to_string(jpeg.size()));
      try {
        (void)LoadImage(jpeg.data(), n);
        ADD_FAILURE() << "loaded";
      } catch (const EReadError& e) {
        EXPECT_EQ(std::string(e.what()), msg::ReadError);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }
}

// An APP1 EXIF segment of either byte order, right after the start.
bytes WithExif(const bytes& jpeg, bool bigEndian, std::uint16_t orientation, std::uint32_t count = 1) {
  auto put16 = [&](bytes& b, std::uint32_t v) {
    if (bigEndian) {
      b.insert(b.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    } else {
      b.insert(b.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
    }
  };
  // Both halves go through put16, the high one first only in big-endian order: 8 becomes 00 00 00
  // 08 or 08 00 00 00.
  auto put32 = [&](bytes& b, std::uint32_t v) {
    put16(b, bigEndian ? v >> 16 : v & 0xFFFF);
    put16(b, bigEndian ? v & 0xFFFF : v >> 16);
  };
  bytes tiff = {bigEndian ? std::uint8_t{'M'} : std::uint8_t{'I'}, bigEndian ? std::uint8_t{'M'} : std::uint8_t{'I'}};
  put16(tiff, 42);
  // Offsets count from the byte-order mark, so 8 is the byte right after this header, where the
  // directory starts.
  put32(tiff, 8);
  put16(tiff, 2);  // two entries: another tag first, then Orientation
  put16(tiff, 0x010F);
  put16(tiff, 2);
  put32(tiff, 4);
  put32(tiff, 0);
  put16(tiff, 0x0112);
  put16(tiff, 3);
  put32(tiff, count);
  // A SHORT sits in the first two bytes of the four-byte value field in either byte order. Writing
  // it with put32 would move a big-endian value into the last two.
  put16(tiff, orientation);
  put16(tiff, 0);
  // No further directory follows.
  put32(tiff, 0);
  bytes segment = {'E', 'x', 'i', 'f', 0, 0};
  segment.insert(segment.end(), tiff.begin(), tiff.end());
  // The segment length counts its own two bytes but not the FF E1 before them: 6 + 38 bytes of
  // content give 46.
  const std::size_t length = segment.size() + 2;
  bytes out = {jpeg[0], jpeg[1], 0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.insert(out.end(), segment.begin(), segment.end());
  // The start marker is already in out, so the copy skips it.
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

TEST(JpegRead, ExifOrientationIsTold) {
  const bytes jpeg = fmttest::WriteJpeg(16, 8, 3, Picture(16, 8), false);
  const std::vector<std::uint32_t> stored = fmttest::ReadJpegRgb(jpeg);
  struct Case {
    bool bigEndian;
    std::uint16_t value;
    std::uint32_t count;
    int want;
  };
  // A value outside 1 to 8, or a count other than 1, falls back to orientation 1.
  for (const Case& c : {Case{true, 6, 1, 6}, Case{false, 3, 1, 3}, Case{false, 8, 1, 8}, Case{true, 9, 1, 1},
                        Case{true, 6, 2, 1}}) {
    SCOPED_TRACE(std::to_string(c.value) + (c.bigEndian ? " MM" : " II"));
    const bytes file = WithExif(jpeg, c.bigEndian, c.value, c.count);
    formats::PictureTags tags;
    const TBitmap b = LoadImage(file.data(), file.size(), &tags);
    EXPECT_EQ(tags.orientation, c.want);
    // The picture is not turned on loading: orientation 6 would otherwise make it 8 wide.
    ASSERT_EQ(b.Width(), 16);
    EXPECT_EQ(fmttest::ReadJpegRgb(file), stored);
  }
}

}  // namespace

// From the readers' first tests.
namespace {

using fmttest::AllRgb;
using fmttest::PackRows;

TEST(JpegRead, BaselineProgressiveGreyAndDensity) {
  // Neither side is a multiple of 8, so the blocks at the right and bottom edges are only partly
  // picture.
  const bytes colour = PackRows(33, 19, 3, 8), grey = PackRows(33, 19, 1, 8);
  for (const bool progressive : {false, true}) {
    for (const int components : {1, 3}) {
      SCOPED_TRACE(std::string(progressive ? "progressive" : "baseline") + (components == 1 ? ", grey" : ", colour"));
      const bytes jpeg = fmttest::WriteJpeg(33, 19, components, components == 1 ? grey : colour, progressive, 90, 200);
      const TBitmap b = LoadImage(jpeg.data(), jpeg.size());
      EXPECT_EQ(b.BitCount(), components == 1 ? 8 : 24);
      EXPECT_EQ(AllRgb(b), fmttest::ReadJpegRgb(jpeg));
      // 200 / 0.0254 = 7874.02 pixels a metre, kept as a whole number.
      EXPECT_EQ(b.Format().xPelsPerMeter, 7874);  // 200 dpi
    }
  }
}

// A large picture is decoded by two decompressors at once, the second
// skipping the rows above its part: the same pixels as one, whatever the
// chroma sampling (whose rows reach across the split), with restart markers
// or without, and the same failure where the file is cut or damaged.
TEST(JpegRead, TwoThreadsGiveWhatOneGives) {
  const int width = 1100, height = 1000;
  bytes colour;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Repeatable noise from 0 to 60 keeps neighbouring rows different, so a row decoded into the
      // wrong place shows.
      const int noise = (x * 7919 + y * 104729) % 61;
      colour.push_back(static_cast<std::uint8_t>((x + noise) & 0xFF));
      colour.push_back(static_cast<std::uint8_t>((y * 3 + noise) & 0xFF));
      colour.push_back(static_cast<std::uint8_t>(((x ^ y) + y / 5) & 0xFF));
    }
  }
  bytes grey;
  for (std::size_t i = 0; i < colour.size(); i += 3) grey.push_back(colour[i + 1]);
  struct Case {
    const char* name;
    int components, h, v, restart;
  };
  const Case cases[] = {
      {"4:2:0", 3, 2, 2, 0}, {"4:2:2", 3, 2, 1, 0}, {"4:4:0", 3, 1, 2, 0},
      {"4:4:4", 3, 1, 1, 0}, {"4:2:0, restarts", 3, 2, 2, 3}, {"grey", 1, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes jpeg = fmttest::WriteJpeg(width, height, c.components, c.components == 1 ? grey : colour, false, 90,
                                          0, [&c](jpeg_compress_struct& j) {
                                            // Only the first component's factors change. With the
                                            // chroma components at 1 x 1, luma at 2 x 2 gives
                                            // 4:2:0.
                                            j.comp_info[0].h_samp_factor = c.h;
                                            j.comp_info[0].v_samp_factor = c.v;
                                            // Counted in rows of MCUs, not pixels: at 4:2:0 an MCU
                                            // is 16 rows high, so 3 means a marker every 48 rows;
                                            // 0 means none.
                                            j.restart_in_rows = c.restart;
                                          });
    const TBitmap one = DecodeJpegDarkest(jpeg.data(), jpeg.size(), nullptr, 1);
    const TBitmap two = DecodeJpegDarkest(jpeg.data(), jpeg.size(), nullptr, 2);
    ASSERT_EQ(two.Height(), height);
    for (int y = 0; y < height; ++y) {
      ASSERT_EQ(std::memcmp(one.ScanLine(y), two.ScanLine(y), width), 0) << "row " << y;
    }
  }
  // Cut in either part, and bytes of the image data overwritten in either.
  const bytes jpeg = fmttest::WriteJpeg(width, height, 3, colour, false, 90);
  // Turns a decode into one string, a hash of the pixels or the error's message, so that two runs
  // compare in one step. The "pixels " prefix keeps a success from matching a failure.
  auto outcome = [](const bytes& file, std::size_t size, int threads) -> std::string {
    try {
      const TBitmap b = DecodeJpegDarkest(file.data(), size, nullptr, threads);
      std::string rows;
      for (int y = 0; y < b.Height(); ++y) rows.append(reinterpret_cast<const char*>(b.ScanLine(y)), b.Width());
      return "pixels " + std::to_string(std::hash<std::string>{}(rows));
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  for (const double at : {0.3, 0.8, 0.99}) {
    const auto cut = static_cast<std::size_t>(static_cast<double>(jpeg.size()) * at);
    SCOPED_TRACE("cut at " + std::to_string(cut));
    EXPECT_EQ(outcome(jpeg, cut, 2), msg::ReadError);
    bytes damaged = jpeg;
    // Overwrites the 64 bytes before the cut. None of them becomes FF (i would have to be 83), and
    // the first is 00, so an FF just before them reads as data and the damage adds no marker.
    for (std::size_t i = 0; i < 64; ++i) damaged[cut - 64 + i] = static_cast<std::uint8_t>(i * 37);
    // Damaged data may decode to wrong pixels or fail; either will do, as long as both thread
    // counts agree.
    EXPECT_EQ(outcome(damaged, damaged.size(), 2), outcome(damaged, damaged.size(), 1));
  }
}

}  // namespace
