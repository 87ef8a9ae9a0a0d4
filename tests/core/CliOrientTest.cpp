// bmpfx-cli and a file's orientation tag: --info --json tells it, the pixels
// are used as stored, and --auto-orient turns them upright before the other
// operations, wherever it stands.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/formats/ImageFile.h"
#include "tests/core/BmpTestUtil.h"
#include "tests/core/CliRunner.h"
#include "tests/core/FormatsTestUtil.h"

namespace {

namespace fs = std::filesystem;
using fmttest::bytes;

std::vector<std::uint32_t> Pixels(const TBitmap& b) {
  std::vector<std::uint32_t> out;
  for (int y = 0; y < b.Height(); ++y) {
    for (int x = 0; x < b.Width(); ++x) out.push_back(RowPixelToColor(b.GetPixel(x, y)));
  }
  return out;
}

std::string StandardOutput(const std::vector<std::string>& args) {
  std::string command = clitest::Quote(BMPFX_CLI_PATH);
  for (const std::string& a : args) command += ' ' + clitest::Quote(a);
  std::FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  std::string out;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(CliOrient, TagToldAndAppliedFirstOnRequest) {
  bmptest::TempDir dir;
  const fs::path err = dir / "err";
  // Stored 3 x 2: a b c / d e f, tagged "turn 90 degrees clockwise to show".
  fmttest::TiffSpec s;
  s.width = 3;
  s.height = 2;
  s.orientation = ORIENTATION_RIGHTTOP;
  const std::uint32_t a = 0x102030, b = 0x405060, c = 0x708090, d = 0xA0B0C0, e = 0xD0E0F0, f = 0xF0A050;
  for (const std::uint32_t v : {a, b, c, d, e, f}) {
    s.rows.insert(s.rows.end(), {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                                 static_cast<std::uint8_t>(v)});
  }
  const fs::path in = dir / "in.tif", stored = dir / "stored.bmp", upright = dir / "upright.bmp";
  bmptest::WriteAll(in, fmttest::WriteTiff(s));

  EXPECT_NE(StandardOutput({"--info", "--json", in.string()}).find("\"orientation\":6,"), std::string::npos);
  ASSERT_EQ(clitest::RunCli({in.string(), "-o", stored.string()}, err).exitCode, 0);
  EXPECT_EQ(Pixels(LoadImage(stored.string())), (std::vector<std::uint32_t>{a, b, c, d, e, f}));
  ASSERT_EQ(clitest::RunCli({in.string(), "--auto-orient", "-o", upright.string()}, err).exitCode, 0);
  const TBitmap turned = LoadImage(upright.string());
  ASSERT_EQ(turned.Width(), 2);
  EXPECT_EQ(Pixels(turned), (std::vector<std::uint32_t>{d, a, e, b, f, c}));

  // First, wherever it stands: a mirror (orientation 2) and a turn of 90 do
  // not commute, and the turn comes after the mirror either way.
  s.orientation = ORIENTATION_TOPRIGHT;
  bmptest::WriteAll(in, fmttest::WriteTiff(s));
  const fs::path first = dir / "first.bmp", last = dir / "last.bmp";
  ASSERT_EQ(clitest::RunCli({in.string(), "--auto-orient", "--rotate", "90", "-o", first.string()}, err).exitCode, 0);
  ASSERT_EQ(clitest::RunCli({in.string(), "--rotate", "90", "--auto-orient", "-o", last.string()}, err).exitCode, 0);
  EXPECT_EQ(bmptest::ReadAll(first), bmptest::ReadAll(last));
  // c b a / f e d turned clockwise.
  EXPECT_EQ(Pixels(LoadImage(first.string())), (std::vector<std::uint32_t>{f, c, e, b, d, a}));
}

}  // namespace
