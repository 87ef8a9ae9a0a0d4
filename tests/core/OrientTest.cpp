// The eight orientations of TIFF and EXIF on a picture whose shown form is
// written out by hand, and the packed formats against the 24-bit one.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/Orient.h"

namespace {

std::vector<std::string> Rows(const TBitmap& b, const std::string& names) {
  std::vector<std::string> rows;
  for (int y = 0; y < b.Height(); ++y) {
    std::string row;
    for (int x = 0; x < b.Width(); ++x) row += names[static_cast<std::size_t>(b.GetPixel(x, y) & 0xFF) / 16];
    rows.push_back(row);
  }
  return rows;
}

// Stored:  a b c      each letter a grey level of its own
//          d e f
TEST(Orient, EachOrientationShowsThePictureAsTheTagSays) {
  const std::string names = "abcdef";
  TBitmap stored(3, 2, TBitmapFormat::Display());
  for (int i = 0; i < 6; ++i) stored.SetPixel(i % 3, i / 3, static_cast<TColor>(i * 16 * 0x010101));
  const std::vector<std::vector<std::string>> want = {
      {"abc", "def"},             // 1 as stored
      {"cba", "fed"},             // 2 mirrored left to right
      {"fed", "cba"},             // 3 turned 180
      {"def", "abc"},             // 4 mirrored top to bottom
      {"ad", "be", "cf"},         // 5 transposed
      {"da", "eb", "fc"},         // 6 turned 90 clockwise
      {"fc", "eb", "da"},         // 7 transverse
      {"cf", "be", "ad"},         // 8 turned 90 anticlockwise
  };
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    EXPECT_EQ(Rows(imaging::Orient(stored, orientation), names), want[static_cast<std::size_t>(orientation - 1)]);
  }
  EXPECT_EQ(Rows(imaging::Orient(stored, 0), names), want[0]);
  EXPECT_EQ(Rows(imaging::Orient(stored, 9), names), want[0]);
}

// 1-, 4- and 8-bit pictures of odd widths turn pixel for pixel as the 24-bit
// picture does, keeping their format; resolutions follow the sides.
TEST(Orient, PackedFormatsTurnAsTheDisplayFormat) {
  for (const int bits : {1, 4, 8}) {
    TBitmapFormat format = bits == 1 ? TBitmapFormat::Monochrome() : TBitmapFormat::Display();
    if (bits != 1) {
      format.bitCount = bits;
      for (int i = 0; i < (1 << bits); ++i) format.palette.push_back(static_cast<std::uint32_t>(i * 0x0F0B07));
    }
    format.xPelsPerMeter = 1000;
    format.yPelsPerMeter = 3000;
    TBitmap packed(13, 5, format), display(13, 5, TBitmapFormat::Display());
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < 13; ++x) {
        std::uint8_t* row = packed.ScanLine(y);
        const int v = (x * 7 + y * 3) % (1 << bits);
        const int perByte = 8 / bits;
        row[x / perByte] |= static_cast<std::uint8_t>(v << (8 - bits * (x % perByte + 1)));
        display.SetPixel(x, y, packed.GetPixel(x, y));
      }
    }
    for (int orientation = 1; orientation <= 8; ++orientation) {
      SCOPED_TRACE(std::to_string(bits) + " bits, orientation " + std::to_string(orientation));
      const TBitmap got = imaging::Orient(packed, orientation), want = imaging::Orient(display, orientation);
      EXPECT_EQ(got.BitCount(), bits);
      ASSERT_EQ(got.Width(), want.Width());
      ASSERT_EQ(got.Height(), want.Height());
      for (int y = 0; y < got.Height(); ++y) {
        for (int x = 0; x < got.Width(); ++x) ASSERT_EQ(got.GetPixel(x, y), want.GetPixel(x, y)) << x << "," << y;
      }
      EXPECT_EQ(got.Format().xPelsPerMeter, orientation >= 5 ? 3000 : 1000);
    }
  }
}

}  // namespace
