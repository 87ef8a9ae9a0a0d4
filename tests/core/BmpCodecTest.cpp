#include "platform/formats/BmpFile.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/sysutils/Exceptions.h"
#include "tests/core/BmpTestUtil.h"

namespace {

using bmptest::BmpLayout;
using bytes = std::vector<std::uint8_t>;

const std::string kInvalid(msg::InvalidBitmap);
const std::string kRead(msg::ReadError);
const std::string kMemory = "Win32 エラー。コード : 8.\nこのコマンドを実行するのに十分な記憶域がありません。";

TBitmap Decode(const bytes& b) { return DecodeBmp(b.data(), b.size()); }

// The message of the failure DecodeBmp raises, or "" when it loads.
std::string FailureOf(const bytes& b) {
  try {
    Decode(b);
  } catch (const EReadError& e) {
    return e.what();
  } catch (const EInvalidGraphic& e) {
    return e.what();
  } catch (const EOutOfResources& e) {
    return e.what();
  }
  return "";
}

// A 3 x 2 picture with 8 bits per pixel and a 4-entry table.
BmpLayout Pal8() {
  BmpLayout s;
  s.width = 3;
  s.height = 2;
  s.bitCount = 8;
  s.clrUsed = 4;
  s.table = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
  s.pixels = {1, 2, 3, 0, 3, 2, 1, 0};
  return s;
}

// A 3 x 2 picture with 32 bits per pixel in bit fields (red 0xFF, green 0xFF00,
// blue 0xFF0000: the reverse of the usual order).
BmpLayout BitFields32(std::uint32_t headerSize) {
  BmpLayout s;
  s.headerSize = headerSize;
  s.width = 3;
  s.height = 2;
  s.bitCount = 32;
  s.compression = 3;
  s.masks = {0x0000FF, 0x00FF00, 0xFF0000};
  for (std::uint32_t p : {0x010203u, 0x040506u, 0x070809u, 0x0A0B0Cu, 0x0D0E0Fu, 0x101112u}) bmptest::Put32(s.pixels, p);
  return s;
}

struct FailureCase {
  const char* name;
  std::function<bytes()> make;
  std::string message;
};

TEST(BmpDecode, MalformedFilesGiveTheirMessage) {
  auto with = [](std::function<void(BmpLayout&)> change) {
    return [change] {
      BmpLayout s = Pal8();
      change(s);
      return s.Bytes();
    };
  };
  auto cut = [](std::size_t size) {
    return [size] {
      bytes b = Pal8().Bytes();
      b.resize(size);
      return b;
    };
  };
  const std::vector<FailureCase> cases = {
      {"one byte", [] { return bytes{'B'}; }, kRead},
      {"13 bytes", cut(13), kRead},
      {"not BM", [] { bytes b = Pal8().Bytes(); b[1] = 'A'; return b; }, kInvalid},
      {"only the file header", cut(14), kRead},
      {"ends inside the header size", cut(16), kRead},
      {"ends inside the info header", cut(40), kRead},
      {"ends inside a long header", [] { BmpLayout s = Pal8(); s.headerSize = 124; bytes b = s.Bytes(); b.resize(100); return b; }, kRead},
      {"header size 16", with([](BmpLayout& s) { s.headerSize = 16; }), kInvalid},
      {"header size 39", with([](BmpLayout& s) { s.headerSize = 39; }), kInvalid},
      {"header size 0", with([](BmpLayout& s) { s.headerSize = 0; }), kInvalid},
      {"planes 0", with([](BmpLayout& s) { s.planes = 0; }), kInvalid},
      {"planes 2", with([](BmpLayout& s) { s.planes = 2; }), kInvalid},
      {"2 bits", with([](BmpLayout& s) { s.bitCount = 2; }), kInvalid},
      {"0 bits", with([](BmpLayout& s) { s.bitCount = 0; }), kInvalid},
      {"64 bits", with([](BmpLayout& s) { s.bitCount = 64; s.table.clear(); s.clrUsed = 0; }), kInvalid},
      {"JPEG data", with([](BmpLayout& s) { s.compression = 4; }), kInvalid},
      {"PNG data", with([](BmpLayout& s) { s.compression = 5; }), kInvalid},
      {"RLE4 on 8 bits", with([](BmpLayout& s) { s.compression = 2; }), kInvalid},
      {"RLE8 on 4 bits", with([](BmpLayout& s) { s.bitCount = 4; s.compression = 1; }), kInvalid},
      {"bit fields on 8 bits", with([](BmpLayout& s) { s.compression = 3; s.masks = {1, 2, 4}; }), kInvalid},
      {"bit fields on 24 bits", with([](BmpLayout& s) { s.bitCount = 24; s.compression = 3; s.masks = {1, 2, 4}; }), kInvalid},
      {"top-down RLE8", with([](BmpLayout& s) { s.height = -2; s.compression = 1; }), kInvalid},
      {"negative width", with([](BmpLayout& s) { s.width = -3; }), kInvalid},
      {"257 colours", with([](BmpLayout& s) { s.clrUsed = 257; }), kInvalid},
      {"257 colours at 24 bits", with([](BmpLayout& s) { s.bitCount = 24; s.clrUsed = 257; }), kInvalid},
      {"core header with 2 planes", with([](BmpLayout& s) { s.headerSize = 12; s.planes = 2; }), kInvalid},
      {"ends inside the core header", [] { BmpLayout s = Pal8(); s.headerSize = 12; bytes b = s.Bytes(); b.resize(24); return b; }, kRead},
      {"ends inside the masks", [] { bytes b = BitFields32(40).Bytes(); b.resize(14 + 40 + 6); return b; }, kRead},
      {"ends inside the alpha mask",
       [] { BmpLayout s = BitFields32(40); s.compression = 6; bytes b = s.Bytes(); b.resize(14 + 40 + 12); return b; }, kRead},
      {"ends inside the table", cut(14 + 40 + 10), kRead},
      {"ends inside a full table", with([](BmpLayout& s) { s.clrUsed = 0; s.pixels.clear(); }), kRead},
      {"3000000 x 2000000", with([](BmpLayout& s) { s.width = 3000000; s.height = 2000000; }), kMemory},
      {"just past 2 GiB as 32 bits", with([](BmpLayout& s) { s.width = 32768; s.height = 16385; s.bitCount = 1; s.clrUsed = 2; }), kMemory},
      {"height of -2^31", with([](BmpLayout& s) { s.height = INT32_MIN; }), kMemory},
      {"widest width", with([](BmpLayout& s) { s.width = INT32_MAX; }), kMemory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FailureOf(c.make()), c.message);
  }
}

TEST(BmpDecode, EmptyInputsGiveAnEmptyPicture) {
  EXPECT_TRUE(DecodeBmp(nullptr, 0).Empty());
  for (auto [w, h] : {std::pair{0, 2}, std::pair{3, 0}}) {
    BmpLayout s = Pal8();
    s.width = w;
    s.height = h;
    const TBitmap b = Decode(s.Bytes());
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 0);
  }
}

TEST(BmpDecode, IndexedBottomUpKeepsTableAndFields) {
  BmpLayout s = Pal8();
  s.clrImportant = 3;
  s.xPelsPerMeter = 2835;
  s.yPelsPerMeter = -7;
  s.table[3] = 0xAB0000FF;  // the fourth byte of an entry is kept
  const TBitmap b = Decode(s.Bytes());
  ASSERT_EQ(b.Width(), 3);
  ASSERT_EQ(b.Height(), 2);
  const TBitmapFormat& f = b.Format();
  EXPECT_EQ(f.bitCount, 8);
  EXPECT_EQ(f.palette, s.table);
  EXPECT_EQ(f.clrUsed, 4u);
  EXPECT_EQ(f.clrImportant, 3u);
  EXPECT_EQ(f.xPelsPerMeter, 2835);
  EXPECT_EQ(f.yPelsPerMeter, -7);
  EXPECT_FALSE(f.topDown);
  EXPECT_FALSE(f.coreHeader);
  EXPECT_FALSE(f.bitfields);
  EXPECT_EQ(bmptest::StoredBytes(b), s.pixels);
  // The file's first row is the bottom one.
  EXPECT_EQ(bmptest::Colors(b), (std::vector<std::uint32_t>{0x0000FF, 0x00FF00, 0xFF0000, 0xFF0000, 0x00FF00, 0x0000FF}));
}

TEST(BmpDecode, TopDownKeepsFileRowOrder) {
  BmpLayout s = Pal8();
  s.height = -2;
  const TBitmap b = Decode(s.Bytes());
  EXPECT_TRUE(b.Format().topDown);
  EXPECT_EQ(bmptest::StoredBytes(b), s.pixels);
  EXPECT_EQ(bmptest::Colors(b), (std::vector<std::uint32_t>{0xFF0000, 0x00FF00, 0x0000FF, 0x0000FF, 0x00FF00, 0xFF0000}));
}

TEST(BmpDecode, TableSizes) {
  // Count 0 at 1, 4 and 8 bits means a full table.
  for (int bpp : {1, 4, 8}) {
    BmpLayout s;
    s.width = 1;
    s.bitCount = static_cast<std::uint16_t>(bpp);
    s.table.assign(std::size_t{1} << bpp, 0x00102030);
    s.table.back() = 0x00FFFFFF;
    s.pixels = {0xFF, 0, 0, 0};
    const TBitmap b = Decode(s.Bytes());
    EXPECT_EQ(b.Format().palette, s.table) << bpp;
    EXPECT_EQ(b.Format().clrUsed, 0u);
    EXPECT_EQ(b.GetPixel(0, 0), clWhite) << bpp;
  }
  // A direct-colour picture has no table unless it declares one.
  BmpLayout rgb;
  rgb.pixels = {1, 2, 3, 0};
  EXPECT_TRUE(Decode(rgb.Bytes()).Format().palette.empty());
  rgb.clrUsed = 2;
  rgb.table = {0x111111, 0x222222};
  const TBitmap withTable = Decode(rgb.Bytes());
  EXPECT_EQ(withTable.Format().palette, rgb.table);
  EXPECT_EQ(withTable.GetPixel(0, 0), 0x010203u);
  // Indices past a short table are kept and show black.
  BmpLayout shortTable = Pal8();
  shortTable.clrUsed = 2;
  shortTable.table.resize(2);
  const TBitmap b = Decode(shortTable.Bytes());
  EXPECT_EQ(bmptest::StoredBytes(b), shortTable.pixels);
  EXPECT_EQ(b.GetPixel(0, 1), 0xFFu);  // entry 1 as a colour value
  EXPECT_EQ(b.GetPixel(1, 1), clBlack);
}

TEST(BmpDecode, CoreHeaderHasThreeByteEntries) {
  BmpLayout s = Pal8();
  s.headerSize = 12;
  s.table.assign(256, 0);
  s.table[1] = 0x123456;
  s.table[3] = 0xABCDEF;
  const TBitmap b = Decode(s.Bytes());
  ASSERT_EQ(b.Width(), 3);
  EXPECT_TRUE(b.Format().coreHeader);
  EXPECT_EQ(b.Format().palette, s.table);
  EXPECT_EQ(bmptest::StoredBytes(b), s.pixels);
  std::uint32_t row[3];
  b.DecodeRow(1, row);
  EXPECT_EQ(row[0], 0x123456u);
  EXPECT_EQ(row[2], 0xABCDEFu);
}

TEST(BmpDecode, MasksAfterOrInsideTheHeader) {
  const std::vector<std::uint32_t> expected = {0x0C0B0A, 0x0F0E0D, 0x121110, 0x030201, 0x060504, 0x090807};
  for (std::uint32_t size : {40u, 44u, 52u, 56u, 108u, 124u}) {
    SCOPED_TRACE(size);
    const BmpLayout s = BitFields32(size);
    const TBitmap b = Decode(s.Bytes());
    const TBitmapFormat& f = b.Format();
    EXPECT_TRUE(f.bitfields);
    EXPECT_EQ(f.redMask, 0x0000FFu);
    EXPECT_EQ(f.greenMask, 0x00FF00u);
    EXPECT_EQ(f.blueMask, 0xFF0000u);
    EXPECT_EQ(bmptest::Colors(b), expected);
  }
  // The alpha variant carries a fourth mask after a 40-byte header.
  BmpLayout alpha = BitFields32(40);
  alpha.compression = 6;
  alpha.masks.push_back(0xFF000000);
  EXPECT_EQ(bmptest::Colors(Decode(alpha.Bytes())), expected);
  // A long header without bit fields stores no masks, and its extra bytes are
  // skipped.
  BmpLayout plain = Pal8();
  plain.headerSize = 66;
  const TBitmap p = Decode(plain.Bytes());
  EXPECT_FALSE(p.Format().bitfields);
  EXPECT_EQ(bmptest::StoredBytes(p), plain.pixels);
}

TEST(BmpDecode, SixteenBitFieldsAndDefaults) {
  BmpLayout s;
  s.width = 2;
  s.bitCount = 16;
  s.compression = 3;
  s.masks = {0xF800, 0x07E0, 0x001F};
  s.pixels = {0x00, 0xF8, 0x1F, 0x00};  // pure red, pure blue in 5-6-5
  const TBitmap b = Decode(s.Bytes());
  EXPECT_EQ(bmptest::Colors(b), (std::vector<std::uint32_t>{0xFF0000, 0x0000FF}));
  // Without bit fields 16-bit pixels are 5-5-5 and no masks are stored.
  s.compression = 0;
  s.masks.clear();
  s.pixels = {0x00, 0x7C, 0x1F, 0x00};
  const TBitmap d = Decode(s.Bytes());
  EXPECT_FALSE(d.Format().bitfields);
  EXPECT_EQ(d.Format().redMask, 0u);
  EXPECT_EQ(bmptest::Colors(d), (std::vector<std::uint32_t>{0xFF0000, 0x0000FF}));
}

TEST(BmpDecode, PixelOffset) {
  // Honoured when it points past the table, inside the file.
  BmpLayout gap = Pal8();
  gap.gap = {0xEE, 0xEE, 0xEE};
  gap.offset = 14 + 40 + 16 + 3;
  EXPECT_EQ(bmptest::StoredBytes(Decode(gap.Bytes())), gap.pixels);
  // Ignored when it points into the table or past the end.
  for (std::uint32_t offset : {0u, 20u, 14u + 40 + 15, 10000u, UINT32_MAX}) {
    BmpLayout s = Pal8();
    s.offset = offset;
    EXPECT_EQ(bmptest::StoredBytes(Decode(s.Bytes())), s.pixels) << offset;
  }
}

TEST(BmpDecode, MissingPixelBytesAreZero) {
  BmpLayout s = Pal8();
  bytes b = s.Bytes();
  b.resize(b.size() - 3);
  bytes expected = s.pixels;
  std::fill(expected.end() - 3, expected.end(), 0);
  EXPECT_EQ(bmptest::StoredBytes(Decode(b)), expected);
  // Extra bytes after the pixels are not read.
  b = s.Bytes();
  b.insert(b.end(), 100, 0x77);
  EXPECT_EQ(bmptest::StoredBytes(Decode(b)), s.pixels);
}

// A body this large is read from the file in two parts at once: the parts
// meet without a seam, and a file that ends in either part keeps the bytes
// before its end and zeros after it.
TEST(BmpDecode, LargeFileReadInPartsLandsWhole) {
  bmptest::TempDir dir;
  BmpLayout s;
  s.width = 2000;  // rows of 6000 bytes
  s.height = 3000;
  s.bitCount = 24;
  s.pixels.resize(std::size_t{6000} * 3000);
  for (std::size_t i = 0; i < s.pixels.size(); ++i) s.pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 4093 + 1);
  const bytes whole = s.Bytes();
  const std::size_t body = whole.size() - s.pixels.size();
  for (const std::size_t kept : {s.pixels.size(), s.pixels.size() / 3, s.pixels.size() * 3 / 4}) {
    SCOPED_TRACE(kept);
    const auto file = dir / "large.bmp";
    bmptest::WriteAll(file, bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(body + kept)));
    const bytes stored = bmptest::StoredBytes(ReadBmpFile(file.string()));
    bytes expected = s.pixels;
    std::fill(expected.begin() + static_cast<std::ptrdiff_t>(kept), expected.end(), 0);
    EXPECT_TRUE(stored == expected);
  }
}

TEST(BmpDecode, HugePictureWithTinyBodyLoadsAsZeros) {
  // 32768 x 16384 is exactly 2 GiB in 32 bits: allowed, and only the pixels
  // the file holds are filled.
  BmpLayout s;
  s.width = 32768;
  s.height = 16384;
  s.bitCount = 1;
  s.table = {0, 0xFFFFFF};
  s.pixels = {0x80};
  const TBitmap b = Decode(s.Bytes());
  ASSERT_EQ(b.Width(), 32768);
  ASSERT_EQ(b.Height(), 16384);
  EXPECT_EQ(b.Bits()[0], 0x80);
  EXPECT_EQ(b.GetPixel(0, 16383), clWhite);
  EXPECT_EQ(b.GetPixel(1, 16383), clBlack);
  EXPECT_EQ(b.GetPixel(0, 0), clBlack);
}

// Run-length data: 8-bit pixels 5 wide, 3 rows; 4-bit pixels 5 wide, 2 rows.
BmpLayout Rle8(bytes data) {
  BmpLayout s;
  s.width = 5;
  s.height = 3;
  s.bitCount = 8;
  s.compression = 1;
  s.clrUsed = 10;
  s.table.assign(10, 0);
  s.pixels = std::move(data);
  return s;
}
BmpLayout Rle4(bytes data) {
  BmpLayout s = Rle8(std::move(data));
  s.height = 2;
  s.bitCount = 4;
  s.compression = 2;
  s.clrUsed = 16;
  s.table.assign(16, 0);
  return s;
}

TEST(BmpDecode, RunLength8) {
  struct Case {
    const char* name;
    bytes data;
    bytes rows;  // stored rows, bottom first, 8 bytes each
  };
  const std::vector<Case> cases = {
      {"runs, absolute, delta, clipping",
       {3, 1, 0, 3, 7, 8, 9, 0,  // run of 1s, then an absolute run past the row end (padded)
        0, 0,                    // end of line
        0, 2, 2, 0, 2, 5,        // move right by 2, a run of 5s
        0, 0,                    //
        7, 4,                    // a run past the row end does not wrap
        0, 1},
       {1, 1, 1, 7, 8, 0, 0, 0, 0, 0, 5, 5, 0, 0, 0, 0, 4, 4, 4, 4, 4, 0, 0, 0}},
      {"delta up, early end",
       {0, 2, 1, 1, 1, 3, 0, 1, 9, 9},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"odd absolute run keeps its padding",
       {0, 3, 1, 2, 3, 0, 2, 4, 0, 1},
       {1, 2, 3, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"data ends inside a run", {2, 6, 5}, {6, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"data ends inside an absolute run", {0, 5, 1, 2}, {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"data ends inside a delta", {1, 3, 0, 2, 1}, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"delta past the picture stops",
       {1, 3, 0, 2, 200, 9, 1, 4},
       {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"delta past the row end, then a run",
       {0, 2, 200, 0, 1, 2, 0, 0, 1, 3},
       {0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"more lines than rows", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 5}, bytes(24, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TBitmap b = Decode(Rle8(c.data).Bytes());
    EXPECT_EQ(b.BitCount(), 8);
    EXPECT_EQ(b.Format().palette.size(), 10u);
    EXPECT_EQ(bmptest::StoredBytes(b), c.rows);
  }
}

TEST(BmpDecode, RunLength4) {
  struct Case {
    const char* name;
    bytes data;
    bytes rows;  // stored rows, bottom first, 4 bytes each
  };
  const std::vector<Case> cases = {
      {"delta, runs, clipped absolute run, padded absolute run",
       {0, 2, 1, 0,                   // move right by 1
        2, 0x12,                      // 1 2
        0, 3, 0x34, 0x50,             // absolute 3 4 5, clipped after 4
        0, 0,                         // end of line
        0, 5, 0x70, 0xAB, 0xC0, 0,    // absolute 7 0 a b c, padded to 16 bits
        0, 1},
       {0x01, 0x23, 0x40, 0, 0x70, 0xAB, 0xC0, 0}},
      {"a run past the row end does not wrap", {7, 0xAB, 0, 1}, {0xAB, 0xAB, 0xA0, 0, 0, 0, 0, 0}},
      {"data ends inside an absolute run", {0, 6, 0x12}, {0x12, 0, 0, 0, 0, 0, 0, 0}},
      {"delta past the picture stops", {0, 2, 0, 5, 5, 0x11}, bytes(8, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TBitmap b = Decode(Rle4(c.data).Bytes());
    EXPECT_EQ(b.BitCount(), 4);
    EXPECT_EQ(bmptest::StoredBytes(b), c.rows);
  }
}

}  // namespace
