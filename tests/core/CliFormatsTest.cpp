// bmpfx-cli with PNG, TIFF and JPEG files: the format of OUTPUT by name or
// --format, and a chain's pixels the same whichever format it was read from
// or written to.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/formats/ImageFile.h"
#include "platform/formats/BmpFile.h"
#include "platform/sysutils/Exceptions.h"
#include "tests/core/BmpTestUtil.h"
#include "tests/core/CliRunner.h"
#include "tests/core/FormatsTestUtil.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

using clitest::Outcome;
using clitest::RunCli;

// Flattens a bitmap row by row, so pixel (x, y) lands at index y * Width() + x. Reading through
// GetPixel gives one value per pixel however the bitmap stores it, which lets pictures loaded from
// different formats be compared with ==. Neither the size nor the bit depth is part of the result.
std::vector<std::uint32_t> Pixels(const TBitmap& b) {
  std::vector<std::uint32_t> out;
  for (int y = 0; y < b.Height(); ++y) {
    for (int x = 0; x < b.Width(); ++x) out.push_back(b.GetPixel(x, y));
  }
  return out;
}

// Gives the same picture on every call, so a test can build it again as the expected value. A
// width of 53 is no multiple of 8: one-bit rows end inside a byte. The mask keeps the three colour
// bytes, since the sum outgrows them towards the right and the last rows; at (1, 1) it is 0x0A1B2C
// + 0x3D4E5F + 7 = 0x476992.
TBitmap Picture() {
  TBitmap b(53, 41, TBitmapFormat::Display());
  for (int y = 0; y < 41; ++y) {
    for (int x = 0; x < 53; ++x) b.SetPixel(x, y, static_cast<TColor>((x * 0x0A1B2Cu + y * 0x3D4E5Fu + x * y * 7) & 0xFFFFFF));
  }
  return b;
}

TEST(CliFormats, OutputFormatByNameOrChoice) {
  bmptest::TempDir dir;
  const fs::path err = dir / "err", in = dir / "in.bmp";
  WriteBmpFile(Picture(), in.string());
  struct Case {
    std::vector<std::string> args;
    const char* output;
    int exitCode;
    // Compared only when exitCode is 0; the rows that expect 2 leave the loop before it is used.
    ImageFormat written;
  };
  // The extension counts in either case, a name without one gives BMP, and --format wins over the
  // extension. JPEG is refused as an output both by name and by option.
  const std::vector<Case> cases = {
      {{}, "a.png", 0, ImageFormat::Png},
      {{}, "a.TIF", 0, ImageFormat::Tiff},
      {{}, "a.tiff", 0, ImageFormat::Tiff},
      {{}, "a", 0, ImageFormat::Bmp},
      {{"--format", "png"}, "a.bmp", 0, ImageFormat::Png},
      {{"--format", "tiff"}, "a.dat", 0, ImageFormat::Tiff},
      {{"--format", "bmp"}, "a.png", 0, ImageFormat::Bmp},
      {{}, "a.jpg", 2, ImageFormat::Bmp},
      {{}, "a.gif", 2, ImageFormat::Bmp},
      {{"--format", "jpeg"}, "a.png", 2, ImageFormat::Bmp},
      {{"--format", ""}, "a.png", 2, ImageFormat::Bmp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.output) + " " + testing::PrintToString(c.args));
    const fs::path out = dir / c.output;
    std::vector<std::string> args = {in.string(), "-o", out.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = RunCli(args, err);
    EXPECT_EQ(o.exitCode, c.exitCode) << o.err;
    if (c.exitCode == 2) {
      EXPECT_FALSE(fs::exists(out));
      EXPECT_NE(o.err.find("png"), std::string::npos) << o.err;  // the known ones are named
      EXPECT_NE(o.err.find("tif"), std::string::npos) << o.err;
      continue;
    }
    const bytes file = bmptest::ReadAll(out);
    // The format is taken from the bytes written, not from the name, so "a.png" with --format bmp
    // has to hold a BMP.
    EXPECT_EQ(DetectFormat(file.data(), file.size()), c.written);
    EXPECT_EQ(Pixels(LoadImage(out.string())), Pixels(Picture()));
    // Names recur in the table: a.png is written by earlier rows and must not exist after the
    // later refused ones, so each output is removed before the next row.
    fs::remove(out);
  }
}

// Every chain gives the same pixels from a BMP, PNG, TIFF or JPEG input (the
// JPEG's own pixels saved as BMP are the reference for it) into BMP, PNG and
// TIFF outputs.
TEST(CliFormats, ChainsGiveTheSamePixelsInEveryFormat) {
  bmptest::TempDir dir;
  const fs::path err = dir / "err";
  const TBitmap picture = Picture();
  SaveImage(picture, (dir / "in.bmp").string(), ImageFormat::Bmp);
  SaveImage(picture, (dir / "in.png").string(), ImageFormat::Png);
  SaveImage(picture, (dir / "in.tif").string(), ImageFormat::Tiff);
  bytes rgb;
  for (int y = 0; y < 41; ++y) {
    for (int x = 0; x < 53; ++x) {
      const TColor c = picture.GetPixel(x, y);
      // The low byte goes first, as red: 0x476992 becomes 0x92, 0x69, 0x47.
      rgb.insert(rgb.end(), {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c >> 16)});
    }
  }
  bmptest::WriteAll(dir / "in.jpg", fmttest::WriteJpeg(53, 41, 3, rgb, true));
  // JPEG compression is lossy, so the decoded picture may differ from in.bmp, and comparing with
  // that would measure the loss instead of the chain.
  SaveImage(LoadImage((dir / "in.jpg").string()), (dir / "jpg-as.bmp").string(), ImageFormat::Bmp);
  const std::vector<std::vector<std::string>> chains = {
      {"--threshold", "128"},
      {"--rotate", "30"},
      {"--threshold", "100", "--rotate", "90"},
      {"--rotate", "-45", "--threshold", "60"},
  };
  for (const auto& chain : chains) {
    for (const auto& [input, reference] : std::vector<std::pair<std::string, std::string>>{
             {"in.bmp", "in.bmp"}, {"in.png", "in.bmp"}, {"in.tif", "in.bmp"}, {"in.jpg", "jpg-as.bmp"}}) {
      // INPUT stays first and OUTPUT last, because the inner loop replaces just these two and
      // leaves the chain between them as it was for the reference run.
      std::vector<std::string> args = {(dir / reference).string()};
      args.insert(args.end(), chain.begin(), chain.end());
      args.insert(args.end(), {"-o", (dir / "want.bmp").string()});
      ASSERT_EQ(RunCli(args, err).exitCode, 0);
      const std::vector<std::uint32_t> want = Pixels(LoadImage((dir / "want.bmp").string()));
      for (const char* output : {"out.bmp", "out.png", "out.tif"}) {
        SCOPED_TRACE(input + " " + testing::PrintToString(chain) + " to " + output);
        args[0] = (dir / input).string();
        args.back() = (dir / output).string();
        const Outcome o = RunCli(args, err);
        ASSERT_EQ(o.exitCode, 0) << o.err;
        const TBitmap got = LoadImage((dir / output).string());
        EXPECT_EQ(Pixels(got), want);
        // Each option here takes one value, so the last but one element names the final operation:
        // of the four elements ending in "--threshold", "60" it is index 2. A chain ending in a
        // threshold must stay at one bit per pixel in each output format, which the pixel
        // comparison cannot show.
        if (chain[chain.size() - 2] == "--threshold") {
          EXPECT_EQ(got.BitCount(), 1);
        }
      }
    }
  }
}

// A damaged input of each format: the message, exit 1, OUTPUT untouched,
// whether the picture is read whole first (a threshold) or taken as its rows
// come (a dither; an adaptive threshold of a colour PNG; a file cut in its
// rows).
TEST(CliFormats, DamagedInputsWriteNothing) {
  bmptest::TempDir dir;
  const fs::path err = dir / "err", out = dir / "out.png";
  const bytes png = EncodeImage(Picture(), ImageFormat::Png), tiff = EncodeImage(Picture(), ImageFormat::Tiff);
  bytes samples;
  for (int i = 0; i < 53 * 41 * 3; ++i) samples.push_back(static_cast<std::uint8_t>(i * 37));
  const bytes jpeg = fmttest::WriteJpeg(53, 41, 3, samples, false, 90);
  bytes badCrc = png;
  // One flipped bit leaves the length and the image data intact, so only the checksum disagrees.
  badCrc[png.size() - 13] ^= 1;  // the last byte of the last IDAT's CRC, before the 12 of IEND
  const bytes old = {1, 2, 3};
  struct Case {
    const char* name;
    bytes data;
    std::string_view message;
  };
  // Data that ends too early expects the read error, data that is complete but inconsistent the
  // invalid bitmap one. In short.jpg the segment declares 0x0010 = 16 bytes, its two length bytes
  // included, but only one of the other 14 follows.
  const std::vector<Case> cases = {
      {"short.png", bytes(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2)), msg::ReadError},
      {"crc.png", badCrc, msg::InvalidBitmap},
      {"short.tif", bytes(tiff.begin(), tiff.begin() + static_cast<std::ptrdiff_t>(tiff.size() / 2)), msg::ReadError},
      {"short.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A}, msg::ReadError},
      {"bad.jpg", {0xFF, 0xD8, 0xFF, 0x00, 0x12, 0x34, 0xFF, 0xD9}, msg::InvalidBitmap},
      {"cut.jpg", bytes(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() * 3 / 4)), msg::ReadError},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& op :
         {std::vector<std::string>{"--threshold", "9"}, {"--threshold", "adaptive"}, {"--dither"}}) {
      SCOPED_TRACE(std::string(c.name) + " " + op.back());
      bmptest::WriteAll(dir / c.name, c.data);
      // Written anew for each run, so that an output changed by one failing case cannot affect the
      // next.
      bmptest::WriteAll(out, old);
      std::vector<std::string> args = {(dir / c.name).string()};
      args.insert(args.end(), op.begin(), op.end());
      args.insert(args.end(), {"-o", out.string()});
      const Outcome o = RunCli(args, err);
      EXPECT_EQ(o.exitCode, 1);
      EXPECT_EQ(o.err, AddMessageDot(c.message) + "\n");
      EXPECT_EQ(bmptest::ReadAll(out), old);
    }
  }
}

}  // namespace
