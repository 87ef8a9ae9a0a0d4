/*
 * Exercises TBitmap through its stored forms, from 1-bit table images to 32-bit bit fields: pixel
 * access, sharing between copies, depth changes, drawing, resizing and the limits on size and
 * format. Two colour layouts meet here: GetPixel and SetPixel take red in the low byte, while
 * tables and decoded rows hold 0x00RRGGBB, so expected values look swapped between them. The last
 * tests cover the message dot rule and PixelBuffer, which must give zeroed memory even after an
 * earlier block was filled and freed.
 */
#include "platform/graphics/TBitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>

#include "platform/graphics/PixelBuffer.h"
#include "platform/sysutils/Exceptions.h"

namespace {

TBitmap Indexed(int width, int height, int bitCount, std::vector<std::uint32_t> palette) {
  TBitmapFormat f;
  f.bitCount = bitCount;
  f.palette = std::move(palette);
  return TBitmap(width, height, f);
}

TEST(TBitmap, NewImageIsEmptyInDisplayFormat) {
  TBitmap b;
  EXPECT_EQ(b.Width(), 0);
  EXPECT_EQ(b.Height(), 0);
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(b.BitCount(), 24);
}

TEST(TBitmap, SetWidthThenHeightGivesWhiteDisplayImage) {
  TBitmap b;
  b.SetWidth(5);
  EXPECT_TRUE(b.Empty());
  b.SetHeight(3);
  ASSERT_EQ(b.Width(), 5);
  ASSERT_EQ(b.Height(), 3);
  EXPECT_EQ(b.BitCount(), 24);
  EXPECT_FALSE(b.Format().topDown);
  EXPECT_TRUE(b.Format().palette.empty());
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(b.GetPixel(x, y), clWhite);
  // Five 3-byte pixels fill 15 bytes and a row is padded to 16, so index 15 is the one padding
  // byte.
  for (int y = 0; y < 3; ++y) EXPECT_EQ(b.ScanLine(y)[15], 0) << "row padding is zero, as in a file";
  TBitmap zero;
  zero.SetWidth(0);
  zero.SetHeight(7);
  EXPECT_TRUE(zero.Empty());
}

TEST(TBitmap, CopiesShareUntilWritten) {
  TBitmap a;
  a.SetSize(4, 4);
  TBitmap b = a;
  EXPECT_TRUE(b.SharesPixelsWith(a));
  // The first write gives b its own pixels; without that split the change would show in a as well.
  b.SetPixel(1, 1, 0x123456);
  EXPECT_FALSE(b.SharesPixelsWith(a));
  EXPECT_EQ(a.GetPixel(1, 1), clWhite);
  EXPECT_EQ(b.GetPixel(1, 1), 0x123456u);
  TBitmap c;
  c.Assign(nullptr);
  EXPECT_TRUE(c.Empty());
}

TEST(TBitmap, RowZeroIsTheTopWhateverTheStorageOrder) {
  for (bool topDown : {false, true}) {
    TBitmapFormat f = TBitmapFormat::Rgb32();
    f.topDown = topDown;
    TBitmap b(2, 3, f);
    b.SetPixel(0, 0, 0x0000FF);  // red, top-left
    // Bottom-up storage keeps the top row last, so with three rows row 0 starts two strides into
    // the buffer.
    const std::uint8_t* stored = topDown ? b.Bits() : b.Bits() + 2 * b.Stride();
    EXPECT_EQ(b.ScanLine(0), stored);
    std::uint32_t word;
    std::memcpy(&word, b.ScanLine(0), 4);
    EXPECT_EQ(word, 0x00FF0000u) << "row pixels are B, G, R, X";
  }
}

// Reading and writing single pixels in every stored form: what a write stores
// reads back as the nearest colour the format holds.
TEST(TBitmap, PixelsRoundTripThroughEachFormat) {
  struct Case {
    const char* name;
    TBitmap image;
    TColor written;
    TColor readBack;
  };
  TBitmapFormat rgb16;
  rgb16.bitCount = 16;
  TBitmapFormat rgb565 = rgb16;
  rgb565.bitfields = true;
  rgb565.redMask = 0xF800;
  rgb565.greenMask = 0x07E0;
  rgb565.blueMask = 0x001F;
  TBitmapFormat bf32 = TBitmapFormat::Rgb32();
  bf32.bitfields = true;
  bf32.redMask = 0x000003FF;  // 10-bit channels, red low
  bf32.greenMask = 0x000FFC00;
  bf32.blueMask = 0x3FF00000;
  // A write to a table image picks the closest entry: 0x707070 is 0x10 per channel from 0x808080
  // but at least 0x70 from black and white, so the grey entry wins.
  Case cases[] = {
      {"1-bit", Indexed(9, 2, 1, {0x000000FF, 0x0000FF00}), 0x00F000, 0x00FF00},
      {"4-bit", Indexed(3, 2, 4, {0, 0xFFFFFF, 0x808080}), 0x707070, 0x808080},
      {"8-bit", Indexed(3, 2, 8, {0x00FF0000, 0x000000FF}), 0x0000EE, 0x0000FF},  // entry 0 is red
      {"16-bit 5-5-5", TBitmap(3, 2, rgb16), 0xFFFFFF, 0xFFFFFF},
      {"16-bit 5-6-5", TBitmap(3, 2, rgb565), 0x0000FF, 0x0000FF},
      {"24-bit", TBitmap(3, 2, TBitmapFormat::Display()), 0x123456, 0x123456},
      {"32-bit", TBitmap(3, 2, TBitmapFormat::Rgb32()), 0x123456, 0x123456},
      {"32-bit 10-10-10", TBitmap(3, 2, bf32), 0x00FF00, 0x00FF00},
  };
  for (auto& c : cases) {
    c.image.SetPixel(1, 1, c.written);
    EXPECT_EQ(c.image.GetPixel(1, 1), c.readBack) << c.name;
    // (9, 9) lies outside even the widest case, 9 x 2, and an outside read gives 0 instead of
    // failing.
    EXPECT_EQ(c.image.GetPixel(9, 9), 0u) << c.name << ": outside";
    c.image.SetPixel(-1, 0, 0);  // dropped, no crash
  }
}

TEST(TBitmap, BitFieldsWidenToFullRange) {
  TBitmapFormat f;
  f.bitCount = 16;
  f.bitfields = true;
  f.redMask = 0x0003;  // 2 bits
  f.greenMask = 0x007C;  // 5 bits
  f.blueMask = 0xFF80;  // 9 bits
  // Each channel is scaled to 0..255 rounding to nearest; 5-bit 3 is 25,
  // where repeating its bits would give 24.
  struct Case {
    std::uint16_t red, green, blue;
    std::uint32_t row;  // 0x00RRGGBB
  } cases[] = {
      {2, 16, 256, 0xAA8480},
      {1, 3, 1, 0x551900},
      {0, 1, 509, 0x0008FE},
      {3, 31, 511, 0xFFFFFF},
      {0, 0, 0, 0x000000},
  };
  // First case: red 2 of 3 gives 170 (0xAA), green 16 of 31 gives 131.6, so 132 (0x84), and blue
  // 256 of 511 gives 127.75, so 128 (0x80).
  for (const Case& c : cases) {
    TBitmap b(1, 1, f);
    const auto p = static_cast<std::uint16_t>(c.red | (c.green << 2) | (c.blue << 7));
    std::memcpy(b.ScanLine(0), &p, 2);
    std::uint32_t row;
    b.DecodeRow(0, &row);
    EXPECT_EQ(row, c.row) << std::hex << p;
  }
}

TEST(TBitmap, MonochromeKeepsOnlyExactWhite) {
  TBitmap b;
  // Ten pixels need two bytes per row at 1 bit, so x = 9 tests the second byte.
  b.SetSize(10, 2);
  b.SetPixel(0, 0, 0xFEFFFF);
  b.SetPixel(9, 1, 0x000000);
  b.SetMonochrome(true);
  ASSERT_EQ(b.BitCount(), 1);
  EXPECT_EQ(b.Format().palette, (std::vector<std::uint32_t>{0, 0xFFFFFF}));
  EXPECT_EQ(b.GetPixel(0, 0), clBlack);
  EXPECT_EQ(b.GetPixel(1, 0), clWhite);
  EXPECT_EQ(b.GetPixel(9, 1), clBlack);
  // Going back to 24 bits does not restore lost colour: the near-white pixel stays black.
  b.SetMonochrome(false);
  EXPECT_EQ(b.BitCount(), 24);
  EXPECT_EQ(b.GetPixel(1, 0), clWhite);
  EXPECT_EQ(b.GetPixel(0, 0), clBlack);

  // Off leaves colour images alone, tables included.
  TBitmap indexed = Indexed(2, 2, 8, {0x00FF0000});
  TBitmap copy = indexed;
  copy.SetMonochrome(false);
  EXPECT_TRUE(copy.SharesPixelsWith(indexed));
}

TEST(TBitmap, ThirtyTwoBitsExpandsTables) {
  TBitmap b = Indexed(3, 1, 4, {0x00000000, 0x00112233});
  // 0x332211 as a TColor is the same colour as table entry 0x00112233, so the expanded word must
  // equal that entry. At 4 bytes a pixel, pixel 2 starts at byte 8.
  b.SetPixel(2, 0, 0x332211);
  b.SetPixelFormat(TPixelFormat::pf32bit);
  ASSERT_EQ(b.BitCount(), 32);
  std::uint32_t word;
  std::memcpy(&word, b.ScanLine(0) + 8, 4);
  EXPECT_EQ(word, 0x00112233u);
  EXPECT_EQ(b.GetPixel(0, 0), clBlack);
}

TEST(TBitmap, DrawClipsAndCopiesPixelForPixel) {
  TBitmap target;
  target.SetSize(4, 4);
  TBitmap src(3, 3, TBitmapFormat::Rgb32());
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) src.SetPixel(x, y, static_cast<TColor>(0x10 * (y * 3 + x + 1)));
  // Target (x, y) shows source (x - 2, y + 1). Source row 0 falls above the target and column 2 to
  // its right, which leaves target columns 2 and 3 in rows 0 and 1.
  target.Draw(2, -1, src);
  EXPECT_EQ(target.GetPixel(2, 0), 0x10u * 4);  // src (0, 1)
  EXPECT_EQ(target.GetPixel(3, 1), 0x10u * 8);  // src (1, 2)
  EXPECT_EQ(target.GetPixel(1, 0), clWhite);
  EXPECT_EQ(target.GetPixel(2, 2), clWhite);
  target.Draw(0, 0, TBitmap());  // empty draws nothing
}

TEST(TBitmap, ResizeKeepsSharedPixelsAndWhitensTheRest) {
  TBitmap b;
  b.SetSize(2, 2);
  b.SetPixel(1, 1, 0x000000);
  b.SetSize(3, 3);
  EXPECT_EQ(b.GetPixel(1, 1), clBlack);
  EXPECT_EQ(b.GetPixel(2, 2), clWhite);
}

// The second attempt has 32768 x 16385 pixels, 2^29 + 32768: about 64 MiB at 1 bit, yet over 2 GiB
// at 32 bits, so it must fail too.
TEST(TBitmap, ImpossibleSizeReportsOutOfMemory) {
  // Beyond 2 GiB in 32 bits fails whatever the picture's own depth, before
  // anything is allocated or whitened.
  const std::function<void()> attempts[] = {
      [] { TBitmap huge(1 << 30, 1 << 30, TBitmapFormat::Rgb32()); },
      [] { TBitmap thin(32768, 16385, TBitmapFormat::Monochrome()); },
      [] { TBitmap wide(INT32_MAX, 1, TBitmapFormat::Display()); },
      [] {
        TBitmap turned;
        // The height is still 0 after this call, so the 2^40 pixels are first asked for by
        // SetHeight.
        turned.SetWidth(1 << 20);
        turned.SetHeight(1 << 20);
      },
  };
  for (const auto& attempt : attempts) {
    try {
      attempt();
      ADD_FAILURE() << "no failure";
    } catch (const EOutOfResources& e) {
      EXPECT_STREQ(e.what(), "Win32 エラー。コード : 8.\nこのコマンドを実行するのに十分な記憶域がありません。");
    }
  }
}

TEST(TBitmap, SizeBoundIsExactAndCannotOverflow) {
  // 2^29 pixels are 2 GiB in 32 bits: the largest picture, one more is too many.
  struct Case {
    std::uint64_t width, height;
    bool fits;
  };
  // UINT64_MAX squared wraps to 1 in 64 bits, so a check on the plain product would let it pass. A
  // zero side fits whatever the other is, so a check that divides must handle 0 first.
  const Case cases[] = {
      {std::uint64_t{1} << 29, 1, true},      {(std::uint64_t{1} << 29) + 1, 1, false},
      {32768, 16384, true},                   {32768, 16385, false},
      {1, std::uint64_t{1} << 29, true},      {UINT64_MAX, UINT64_MAX, false},
      {UINT64_MAX, 0, true},                  {0, UINT64_MAX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    if (c.fits) {
      EXPECT_NO_THROW(TBitmap::CheckSize(c.width, c.height));
    } else {
      EXPECT_THROW(TBitmap::CheckSize(c.width, c.height), EOutOfResources);
    }
  }
}

TEST(TBitmap, ImpossibleFormatIsRefusedWhereThePictureIsMade) {
  // A 0-bit picture would divide by zero when its rows are read; bit fields on
  // other depths and tables of more than 256 entries cannot be written so that
  // they read back. Refused even at 0 x 0, before any pixel exists.
  auto format = [](int bitCount, bool bitfields = false, std::size_t entries = 0) {
    TBitmapFormat f;
    f.bitCount = bitCount;
    f.bitfields = bitfields;
    f.palette.assign(entries, 0);
    return f;
  };
  const struct {
    const char* name;
    TBitmapFormat format;
  } refused[] = {
      {"0 bits", format(0)},
      {"2 bits", format(2)},
      {"-8 bits", format(-8)},
      {"64 bits", format(64)},
      {"bit fields on 8 bits", format(8, true)},
      {"bit fields on 24 bits", format(24, true)},
      {"257 table entries", format(8, false, 257)},
  };
  for (const auto& c : refused) {
    for (int size : {0, 3}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << size << " x " << size);
      try {
        TBitmap b(size, size, c.format);
        ADD_FAILURE() << "no failure";
      } catch (const EInvalidGraphic& e) {
        EXPECT_STREQ(e.what(), "ビットマップイメージが不正です");
      }
    }
  }
  // A table may be longer than the depth can address: 4 bits reach 16 entries, yet 256 are
  // accepted, as is a table on a 24-bit picture.
  for (const TBitmapFormat& ok : {format(1, false, 2), format(4, false, 256), format(8), format(16), format(16, true),
                                  format(24, false, 256), format(32), format(32, true)}) {
    SCOPED_TRACE(ok.bitCount);
    EXPECT_NO_THROW(TBitmap(3, 3, ok));
  }
}

TEST(TBitmapDeathTest, RowOutsideThePictureIsCaughtInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "row indices are checked in debug builds only";
#else
  const TBitmap b(4, 3, TBitmapFormat::Display());
  // EXPECT_DEATH runs the call in a child process, so the test goes on afterwards; the empty
  // pattern accepts whatever the child prints.
  EXPECT_DEATH((void)b.ScanLine(3), "");
  EXPECT_DEATH((void)b.ScanLine(-1), "");
  EXPECT_DEATH((void)TBitmap().ScanLine(0), "");
  EXPECT_NE(b.ScanLine(2), nullptr);
#endif
}

// The last character decides: a slash or the ideographic full stop still gets a dot appended,
// while a dot, an exclamation mark or a hyphen does not. An empty text stays empty.
TEST(Messages, DotRule) {
  EXPECT_EQ(AddMessageDot(""), "");
  EXPECT_EQ(AddMessageDot("abc"), "abc.");
  EXPECT_EQ(AddMessageDot("abc."), "abc.");
  EXPECT_EQ(AddMessageDot("abc!"), "abc!");
  EXPECT_EQ(AddMessageDot("abc-"), "abc-");
  EXPECT_EQ(AddMessageDot("abc/"), "abc/.");
  EXPECT_EQ(AddMessageDot("エラー。"), "エラー。.");
}

}  // namespace

// Blocks freed in a batch are handed out again: each must come back as
// zero-filled as fresh memory, whatever its last owner wrote into it.
TEST(PixelBuffer, BlocksHandedOutAgainAreZeroFilled) {
  const auto zeroFilled = [](const PixelBuffer& block) {
    return std::all_of(block.data(), block.data() + block.size(), [](std::uint8_t b) { return b == 0; });
  };
  // The third size is not a multiple of a machine word, so clearing must reach the odd bytes at
  // the end.
  for (const std::size_t size : {std::size_t{300} << 10, std::size_t{1} << 20, (std::size_t{3} << 20) + 5}) {
    // The block is freed at the end of each round, so rounds 1 and 2 can receive the memory that
    // the round before filled with 0xA5.
    for (int round = 0; round < 3; ++round) {
      PixelBuffer block(size);
      ASSERT_TRUE(zeroFilled(std::as_const(block))) << size << " bytes, round " << round;
      std::memset(block.data(), 0xA5, size);
    }
  }
  // A smaller block taken from a larger one kept.
  {
    // The inner scope frees this block before the small one is requested; if both were alive at
    // once, the small one could not reuse its memory.
    PixelBuffer large(std::size_t{4} << 20);
    std::memset(large.data(), 0xA5, large.size());
  }
  const PixelBuffer small(std::size_t{512} << 10);
  EXPECT_TRUE(zeroFilled(small));
}
