// bmpfx-cli's --threshold adaptive and --dither: the options as read, and the
// files written, through the formats and after another operation.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BmpTestUtil.h"
#include "CliRunner.h"
#include "imaging/AdaptiveThreshold.h"
#include "imaging/Dither.h"
#include "platform/formats/ImageFile.h"
#include "platform/formats/BmpFile.h"
#include "tests/core/FormatsTestUtil.h"

namespace {

using clitest::Outcome;
using clitest::RunCli;

// A grey ramp with a dark square: something for each operation to do.
TBitmap Scene() {
  // The ramp runs from 120 at x = 0 to 240 at x = 60, so the grey fits in a byte at this width;
  // beyond 68 columns it would wrap. The square's bounds are exclusive: it covers x 21 to 29 and y
  // 11 to 19, nine by nine pixels of value 30.
  TBitmap p(61, 37, TBitmapFormat::Display());
  for (int y = 0; y < p.Height(); ++y) {
    for (int x = 0; x < p.Width(); ++x) {
      const bool square = x > 20 && x < 30 && y > 10 && y < 20;
      const auto v = static_cast<std::uint8_t>(square ? 30 : 120 + 2 * x);
      std::uint8_t* px = p.ScanLine(y) + 3 * x;
      px[0] = px[1] = px[2] = v;
    }
  }
  return p;
}

// Packs the pixel bytes of a one-bit picture into one vector, leaving out whatever padding follows
// them in a row. A row of 61 pixels gives (61 + 7) / 8 = 8 bytes, so the three spare bits of the
// last byte are compared too. It expects one bit per pixel: with more, it would take only the left
// part of each row.
std::vector<std::uint8_t> Rows(const TBitmap& p) {
  std::vector<std::uint8_t> rows;
  for (int y = 0; y < p.Height(); ++y) rows.insert(rows.end(), p.ScanLine(y), p.ScanLine(y) + (p.Width() + 7) / 8);
  return rows;
}

// The input exists and can be read, so the exit code 2 must come from the options alone. Where
// --window ends a case, the -o added below follows it directly in place of a number.
TEST(CliBinarize, UsageErrors) {
  bmptest::TempDir dir;
  const auto in = (dir / "in.bmp").string();
  WriteBmpFile(Scene(), in);
  const std::vector<std::vector<std::string>> cases = {
      {"--threshold", "adaptiv"},
      {"--threshold", "adaptive", "--window", "7"},
      {"--threshold", "adaptive", "--window", "4001"},
      {"--threshold", "adaptive", "--window", "x"},
      {"--threshold", "adaptive", "--window"},
      {"--threshold", "adaptive", "--sensitivity", "101"},
      {"--threshold", "adaptive", "--sensitivity", "-1"},
      {"--window", "30"},                         // no adaptive threshold to take it
      {"--threshold", "128", "--sensitivity", "60"},
      {"--dither=bayer"},
      {"--dither="},
  };
  // Each case is taken by value because the input and the output are put around it.
  for (std::vector<std::string> args : cases) {
    args.insert(args.begin(), in);
    args.insert(args.end(), {"-o", (dir / "out.bmp").string()});
    const Outcome o = RunCli(args, dir / "err");
    EXPECT_EQ(o.exitCode, 2) << testing::PrintToString(args) << o.err;
    EXPECT_NE(o.err.find("bmpfx-cli --help"), std::string::npos) << o.err;
  }
  // One check after the loop covers every case, since they all name the same output.
  EXPECT_FALSE(std::filesystem::exists(dir / "out.bmp"));
}

// Each accepted spelling writes the one-bit picture the operation gives, as a
// 1-bit PNG, TIFF or BMP.
TEST(CliBinarize, WritesTheOperationsResult) {
  bmptest::TempDir dir;
  const auto in = (dir / "in.bmp").string();
  const TBitmap scene = Scene();
  WriteBmpFile(scene, in);
  imaging::AdaptiveThresholdParams tuned;
  tuned.window = 20;
  tuned.sensitivity = 70;
  struct Case {
    std::vector<std::string> args;
    TBitmap expected;
  };
  // The expected pictures are computed in this process from the scene in memory, while the program
  // reads in.bmp. The tuned cases differ only in option order and in the "=" or separate form of
  // the values, and so share one expectation.
  const std::vector<Case> cases = {
      {{"--threshold", "adaptive"}, imaging::AdaptiveThresholdPicture(scene)},
      {{"--threshold=adaptive", "--window", "20", "--sensitivity=70"}, imaging::AdaptiveThresholdPicture(scene, tuned)},
      {{"--sensitivity", "70", "--threshold", "adaptive", "--window=20"}, imaging::AdaptiveThresholdPicture(scene, tuned)},
      {{"--dither"}, imaging::DitherPicture(scene)},
      {{"--dither=fs"}, imaging::DitherPicture(scene)},
      {{"--dither=atkinson"}, imaging::DitherPicture(scene, imaging::DitherMethod::Atkinson)},
  };
  for (const Case& c : cases) {
    for (const char* name : {"out.png", "out.tif", "out.bmp"}) {
      std::vector<std::string> args = {in};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.insert(args.end(), {"-o", (dir / name).string()});
      const Outcome o = RunCli(args, dir / "err");
      ASSERT_EQ(o.exitCode, 0) << testing::PrintToString(args) << o.err;
      TBitmap got = LoadImage((dir / name).string());
      EXPECT_EQ(got.BitCount(), 1) << name;
      // The check above does not end the test on failure, so a picture with more bits is first
      // reduced to one; Rows would otherwise compare pieces of colour rows.
      if (got.BitCount() != 1) got.SetMonochrome(true);
      EXPECT_EQ(Rows(got), Rows(c.expected)) << testing::PrintToString(args);
    }
  }
}

// After another operation: the result of the one before is what is dithered.
TEST(CliBinarize, ChainsAfterARotation) {
  bmptest::TempDir dir;
  const auto in = (dir / "in.bmp").string();
  WriteBmpFile(Scene(), in);
  // The rotation is run alone to get the picture that the dither should have received. Error
  // diffusion depends on the order in which pixels are visited, so dithering first and turning
  // afterwards would give another pattern.
  ASSERT_EQ(RunCli({in, "--rotate", "90", "-o", (dir / "turned.bmp").string()}, dir / "err").exitCode, 0);
  ASSERT_EQ(RunCli({in, "--rotate", "90", "--dither", "-o", (dir / "both.png").string()}, dir / "err").exitCode, 0);
  EXPECT_EQ(Rows(LoadImage((dir / "both.png").string())),
            Rows(imaging::DitherPicture(LoadImage((dir / "turned.bmp").string()))));
}

// A file that cannot be opened gives an empty vector, and two of those compare equal; the exit
// codes are therefore asserted before the outputs are read.
std::vector<std::uint8_t> FileBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A colour PNG or JPEG is read for these operations as its darkest channel
// only: the same files as from its decoded picture, alone, after an
// orientation, and as the pages of a document.
TEST(CliBinarize, ColourFilesGiveWhatTheirDecodedPicturesGive) {
  bmptest::TempDir dir;
  constexpr int kWidth = 53, kHeight = 41;  // rows of whole SIMD blocks and a rest
  std::vector<std::uint8_t> samples;  // channels that differ: only their minimum gives the results
  // The casts wrap modulo 256, which moves the minimum between channels: i = 0 gives 0, 90, 255
  // (first), i = 20 gives 140, 94, 195 (second), and i = 80 gives 48, 106, 15 (third).
  for (int i = 0; i < kWidth * kHeight; ++i) {
    samples.insert(samples.end(), {static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(i * 13 + 90),
                                   static_cast<std::uint8_t>(255 - i * 3)});
  }
  fmttest::PngSpec spec;
  spec.width = kWidth;
  spec.height = kHeight;
  spec.rows = samples;
  spec.ppmX = spec.ppmY = 11811;
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files = {
      {"in.png", fmttest::WritePng(spec)}, {"in.jpg", fmttest::WriteJpeg(kWidth, kHeight, 3, samples, false, 90, 300)}};
  const std::vector<std::vector<std::string>> operations = {
      {"--threshold", "100"}, {"--threshold", "auto"},       {"--threshold", "adaptive"},
      {"--dither"},           {"--auto-orient", "--dither=atkinson"},
  };
  for (const auto& [name, content] : files) {
    const std::string file = (dir / name).string(), bmp = (dir / (name + ".bmp")).string();
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before LoadImage opens it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    SaveImage(LoadImage(file), bmp, ImageFormat::Bmp);
    for (const std::vector<std::string>& op : operations) {
      for (const char* out : {"out.png", "out.tif"}) {
        std::vector<std::string> fromFile = {file}, fromBmp = {bmp};
        // The comma joins both pushes under the one condition, so the two command lines keep the
        // same number of inputs.
        if (std::string(out) == "out.tif") fromFile.push_back(file), fromBmp.push_back(bmp);  // a document of two pages
        for (auto* args : {&fromFile, &fromBmp}) args->insert(args->end(), op.begin(), op.end());
        fromFile.insert(fromFile.end(), {"-q", "-o", (dir / out).string()});
        fromBmp.insert(fromBmp.end(), {"-q", "-o", (dir / ("bmp-" + std::string(out))).string()});
        ASSERT_EQ(RunCli(fromFile, dir / "err").exitCode, 0) << testing::PrintToString(fromFile);
        ASSERT_EQ(RunCli(fromBmp, dir / "err").exitCode, 0) << testing::PrintToString(fromBmp);
        // Whole files are compared, so the resolution and the encoding must agree as well as the
        // pixels.
        EXPECT_EQ(FileBytes(dir / out), FileBytes(dir / ("bmp-" + std::string(out)))) << testing::PrintToString(fromFile);
      }
    }
  }
}

}  // namespace
