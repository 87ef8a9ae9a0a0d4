// The resolution of a scan survives every operation into every format: a
// 300 dpi page stays a 300 dpi page (a quarter turn swaps the axes).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/formats/BmpFile.h"
#include "platform/formats/ImageFile.h"
#include "tests/core/BmpTestUtil.h"
#include "tests/core/CliRunner.h"

namespace {

TEST(CliResolution, KeptThroughEveryOperation) {
  bmptest::TempDir dir;
  constexpr std::int32_t kX = 11811, kY = 5906;  // 300 x 150 dots an inch
  TBitmapFormat format = TBitmapFormat::Display();
  TBitmap page(61, 40, format);
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 61; ++x) page.SetPixel(x, y, (x * 7 + y * 3) % 2 ? 0x303030 : 0xF0F0F0);
  }
  page.SetResolution(kX, kY);
  const std::string in = (dir / "in.bmp").string();
  WriteBmpFile(page, in);
  struct Case {
    std::vector<std::string> steps;
    bool swapped;
  } cases[] = {
      {{"--threshold", "128"}, false},          {{"--threshold", "auto"}, false},
      {{"--threshold", "adaptive"}, false},     {{"--dither"}, false},
      {{"--rotate", "90"}, true},               {{"--rotate", "30"}, false},
      {{"--rotate", "-90", "--threshold", "128", "--rotate", "180"}, true},
      {{"--deskew"}, false},
  };
  for (const Case& c : cases) {
    for (const char* extension : {".bmp", ".png", ".tif"}) {
      SCOPED_TRACE(testing::PrintToString(c.steps) + extension);
      const std::string out = (dir / (std::string("out") + extension)).string();
      std::vector<std::string> args = {"-q", in};
      args.insert(args.end(), c.steps.begin(), c.steps.end());
      args.insert(args.end(), {"-o", out});
      ASSERT_EQ(clitest::RunCli(args, dir / "err").exitCode, 0);
      const TBitmap result = LoadImage(out);
      // PNG stores whole dots per metre; TIFF a rational per inch or centimetre.
      EXPECT_NEAR(result.Format().xPelsPerMeter, c.swapped ? kY : kX, 1);
      EXPECT_NEAR(result.Format().yPelsPerMeter, c.swapped ? kX : kY, 1);
    }
  }
}

}  // namespace
