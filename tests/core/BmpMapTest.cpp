// Pictures whose rows stay mapped from their file (MapBmpFile).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/formats/BmpFile.h"
#include "platform/sysutils/Exceptions.h"
#include "tests/core/BmpTestUtil.h"

namespace {

namespace fs = std::filesystem;
using bmptest::BmpLayout;
using bmptest::TempDir;

// A 24-bit picture of many pages, every byte nonzero.
BmpLayout Large() {
  BmpLayout s;
  s.width = 301;  // rows of 904 bytes, 1 of them padding
  s.height = 200;
  s.pixels = bmptest::RandomBytes(904 * 200, 7);
  for (auto& b : s.pixels) b |= 1;
  return s;
}

TEST(BmpMap, ReadsAsReadBmpFileDoes) {
  TempDir dir;
  const BmpLayout s = Large();
  bmptest::WriteAll(dir / "a.bmp", s.Bytes());
  const TBitmap mapped = MapBmpFile((dir / "a.bmp").string(), (dir / "out.bmp").string());
  const TBitmap read = ReadBmpFile((dir / "a.bmp").string());
  EXPECT_EQ(bmptest::StoredBytes(mapped), bmptest::StoredBytes(read));
  std::uint64_t offset = 0;
  EXPECT_GE(mapped.BitsFile(offset), 0);
  EXPECT_EQ(offset, 54u);
  EXPECT_LT(read.BitsFile(offset), 0);
}

// A file cut short under a mapping: the rows past its new end read as zeros,
// the process goes on (no bus error), the rows before it are kept.
TEST(BmpMap, FileCutShortReadsAsZeros) {
  TempDir dir;
  const BmpLayout s = Large();
  const fs::path file = dir / "a.bmp";
  bmptest::WriteAll(file, s.Bytes());
  const TBitmap mapped = MapBmpFile(file.string(), (dir / "out.bmp").string());
  ASSERT_EQ(::truncate(file.c_str(), 54 + 904 * 20), 0);
  const std::uint8_t* bits = mapped.Bits();
  EXPECT_EQ(bits[0], s.pixels[0]);  // the first page is still the file's
  std::size_t nonzero = 0;
  for (std::size_t i = 64 * 1024; i < mapped.ImageSize(); ++i) nonzero += bits[i] != 0;
  EXPECT_EQ(nonzero, 0u);
}

// The same file as the output may be written in place: its rows are read,
// and a later change of the file leaves the picture as it was.
TEST(BmpMap, SameFileAsTheOutputIsRead) {
  TempDir dir;
  const BmpLayout s = Large();
  const fs::path file = dir / "a.bmp";
  bmptest::WriteAll(file, s.Bytes());
  fs::create_symlink(file, dir / "link.bmp");
  const TBitmap picture = MapBmpFile(file.string(), (dir / "link.bmp").string());
  std::uint64_t offset = 0;
  EXPECT_LT(picture.BitsFile(offset), 0);
  ASSERT_EQ(::truncate(file.c_str(), 0), 0);
  EXPECT_EQ(bmptest::StoredBytes(picture), s.pixels);
}

// Rows handed out for writing no longer stand for the file.
TEST(BmpMap, WrittenRowsLeaveTheFile) {
  TempDir dir;
  bmptest::WriteAll(dir / "a.bmp", Large().Bytes());
  TBitmap picture = MapBmpFile((dir / "a.bmp").string(), (dir / "out.bmp").string());
  const TBitmap copy = picture;
  std::uint64_t offset = 0;
  picture.SetPixel(0, 0, 0x123456);
  EXPECT_LT(picture.BitsFile(offset), 0);
  EXPECT_GE(copy.BitsFile(offset), 0);  // the copy kept the mapped rows
  EXPECT_EQ(ReadBmpFile((dir / "a.bmp").string()).GetPixel(0, 0), copy.GetPixel(0, 0));
}

// A picture written through any of its writable accesses, whether shared
// with a copy or not, is saved with the change: never the old file's rows.
TEST(BmpMap, EveryWriteReachesTheSave) {
  using Write = void (*)(TBitmap&);
  const std::vector<std::pair<const char*, Write>> writes = {
      {"ScanLine", [](TBitmap& p) { p.ScanLine(0)[0] ^= 0xFF; }},
      {"MutableBits", [](TBitmap& p) { p.MutableBits()[p.ImageSize() - 1] ^= 0xFF; }},
      {"SetPixel", [](TBitmap& p) { p.SetPixel(0, 0, 0x123456); }},
  };
  for (const bool shared : {false, true}) {
    for (const auto& [name, write] : writes) {
      SCOPED_TRACE(std::string(name) + (shared ? ", shared" : ", alone"));
      TempDir dir;
      bmptest::WriteAll(dir / "a.bmp", Large().Bytes());
      TBitmap picture = MapBmpFile((dir / "a.bmp").string(), (dir / "out.bmp").string());
      const TBitmap copy = shared ? picture : TBitmap();
      write(picture);
      WriteBmpFile(picture, (dir / "out.bmp").string());
      EXPECT_EQ(bmptest::StoredBytes(ReadBmpFile((dir / "out.bmp").string())), bmptest::StoredBytes(picture));
      EXPECT_NE(bmptest::ReadAll(dir / "out.bmp"), bmptest::ReadAll(dir / "a.bmp"));
    }
  }
}

// Saved unchanged, the rows are copied file to file: the same bytes as the
// input. A source cut short before the save makes the save fail cleanly,
// leaving no file behind.
TEST(BmpMap, UnchangedRowsAreCopiedFromTheFile) {
  TempDir dir;
  const BmpLayout s = Large();
  const fs::path file = dir / "a.bmp";
  bmptest::WriteAll(file, s.Bytes());
  const TBitmap picture = MapBmpFile(file.string(), (dir / "out.bmp").string());
  WriteBmpFile(picture, (dir / "out.bmp").string());
  EXPECT_EQ(bmptest::ReadAll(dir / "out.bmp"), s.Bytes());

  ASSERT_EQ(::truncate(file.c_str(), 54 + 904 * 20), 0);
  EXPECT_THROW(WriteBmpFile(picture, (dir / "cut.bmp").string()), EWriteError);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a.bmp", "out.bmp"}));
}

}  // namespace
