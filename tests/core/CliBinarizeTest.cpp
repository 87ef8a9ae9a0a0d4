// bmpfx-cli's --threshold adaptive and --dither: the options as read, and the
// files written, through the formats and after another operation.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BmpTestUtil.h"
#include "CliRunner.h"
#include "imaging/AdaptiveThreshold.h"
#include "imaging/Dither.h"
#include "platform/formats/ImageFile.h"
#include "platform/formats/BmpFile.h"

namespace {

using clitest::Outcome;
using clitest::RunCli;

// A grey ramp with a dark square: something for each operation to do.
TBitmap Scene() {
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

std::vector<std::uint8_t> Rows(const TBitmap& p) {
  std::vector<std::uint8_t> rows;
  for (int y = 0; y < p.Height(); ++y) rows.insert(rows.end(), p.ScanLine(y), p.ScanLine(y) + (p.Width() + 7) / 8);
  return rows;
}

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
  for (std::vector<std::string> args : cases) {
    args.insert(args.begin(), in);
    args.insert(args.end(), {"-o", (dir / "out.bmp").string()});
    const Outcome o = RunCli(args, dir / "err");
    EXPECT_EQ(o.exitCode, 2) << testing::PrintToString(args) << o.err;
    EXPECT_NE(o.err.find("bmpfx-cli --help"), std::string::npos) << o.err;
  }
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
  ASSERT_EQ(RunCli({in, "--rotate", "90", "-o", (dir / "turned.bmp").string()}, dir / "err").exitCode, 0);
  ASSERT_EQ(RunCli({in, "--rotate", "90", "--dither", "-o", (dir / "both.png").string()}, dir / "err").exitCode, 0);
  EXPECT_EQ(Rows(LoadImage((dir / "both.png").string())),
            Rows(imaging::DitherPicture(LoadImage((dir / "turned.bmp").string()))));
}

}  // namespace
