// bmpfx-cli opens each format library when a file of its format is first
// read or written, and a library that cannot be loaded fails that file alone.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/formats/ImageFile.h"
#include "platform/sysutils/Exceptions.h"
#include "tests/core/BmpTestUtil.h"
#include "tests/core/CliRunner.h"
#include "tests/core/FormatsTestUtil.h"

namespace {

namespace fs = std::filesystem;
using clitest::Outcome;
using clitest::RunCli;

// The names bmpfx-cli opens the libraries by (from the build's configuration).
constexpr const char* kSpng = BMPFX_SPNG_SONAME;
constexpr const char* kTiff = BMPFX_TIFF_SONAME;
constexpr const char* kJpeg = BMPFX_JPEG_SONAME;
constexpr const char* kDeflate = BMPFX_DEFLATE_SONAME;
constexpr const char* kZlib = BMPFX_ZLIB_SONAME;
constexpr const char* kIsal = BMPFX_ISAL_SONAME;

// An input of every format in the folder: in.bmp, in.png, in.tif, in.jpg.
void WriteInputs(const bmptest::TempDir& dir) {
  TBitmap picture(37, 23, TBitmapFormat::Display());
  for (int y = 0; y < picture.Height(); ++y) {
    for (int x = 0; x < picture.Width(); ++x) picture.SetPixel(x, y, static_cast<TColor>(x * 0x070503u + y * 0x0B0D11u));
  }
  SaveImage(picture, (dir / "in.bmp").string(), ImageFormat::Bmp);
  SaveImage(picture, (dir / "in.png").string(), ImageFormat::Png);
  SaveImage(picture, (dir / "in.tif").string(), ImageFormat::Tiff);
  bmptest::WriteAll(dir / "in.jpg", fmttest::WriteJpeg(16, 8, 1, std::vector<std::uint8_t>(16 * 8, 99), false));
}

// Whether the dynamic loader's trace (LD_DEBUG=files) shows the library
// loaded, as a dependency or by dlopen.
bool Loaded(const std::string& trace, const char* soname) {
  return trace.find("file=" + std::string(soname) + " [") != std::string::npos;
}

TEST(CliLibraries, EachIsLoadedOnlyForAFileOfItsFormat) {
  bmptest::TempDir dir;
  WriteInputs(dir);
  const fs::path err = dir / "err";
  struct Case {
    std::vector<std::string> args;
    std::vector<const char*> loaded;
    std::vector<const char*> notLoaded;
  };
  const std::string in = (dir / "in").string(), out = (dir / "out").string();
  const std::vector<Case> cases = {
      {{"--version"}, {}, {kSpng, kTiff, kJpeg, kDeflate, kZlib, kIsal}},
      {{in + ".bmp", "--threshold", "128", "-o", out + ".bmp"}, {}, {kSpng, kTiff, kJpeg, kDeflate, kZlib, kIsal}},
      {{in + ".bmp", "--rotate", "30", "-o", out + ".bmp"}, {}, {kSpng, kTiff, kJpeg, kDeflate, kZlib, kIsal}},
      {{"--info", in + ".bmp"}, {}, {kSpng, kTiff, kJpeg, kDeflate, kZlib, kIsal}},
      // libspng brings zlib along itself; ISA-L inflates the image data,
      // libdeflate checks the chunks' CRCs.
      {{in + ".png", "--threshold", "128", "-o", out + ".bmp"}, {kSpng, kDeflate, kIsal}, {kTiff, kJpeg}},
      {{in + ".bmp", "--threshold", "128", "-o", out + ".png"}, {kDeflate, kZlib}, {kSpng, kTiff, kJpeg, kIsal}},
      {{in + ".jpg", "--threshold", "128", "-o", out + ".bmp"}, {kJpeg}, {kSpng, kTiff, kDeflate, kZlib, kIsal}},
      // libtiff brings libjpeg and libdeflate along itself.
      {{in + ".tif", "--threshold", "128", "-o", out + ".bmp"}, {kTiff}, {kSpng, kIsal}},
      {{in + ".bmp", "--threshold", "128", "-o", out + ".tif"}, {kTiff}, {kSpng, kIsal}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome o = RunCli(c.args, err, {}, "LD_DEBUG=files");
    ASSERT_EQ(o.exitCode, 0) << o.err;
    ASSERT_NE(o.err.find("file="), std::string::npos) << "no trace of the loader: " << o.err;
    for (const char* soname : c.loaded) EXPECT_TRUE(Loaded(o.err, soname)) << soname;
    for (const char* soname : c.notLoaded) EXPECT_FALSE(Loaded(o.err, soname)) << soname;
  }
}

// Without a library, a file of its format fails as one that cannot be read
// (or written), the loader's reason on a second line; OUTPUT keeps its bytes
// and no other file appears. BMP files need none of them.
TEST(CliLibraries, AMissingLibraryFailsItsFilesCleanly) {
  bmptest::TempDir dir;
  WriteInputs(dir);
  const fs::path err = dir / "err";
  const std::string absent = "BMPFX_TEST_LIBRARY_SUFFIX=.absent";
  struct Case {
    const char* input;
    const char* output;
    const char* soname;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"in.png", "out.bmp", kSpng, msg::ReadError},  {"in.tif", "out.bmp", kTiff, msg::ReadError},
      {"in.jpg", "out.bmp", kJpeg, msg::ReadError},  {"in.bmp", "out.png", kDeflate, msg::WriteError},
      {"in.bmp", "out.tif", kTiff, msg::WriteError},
  };
  const std::vector<std::uint8_t> old = {1, 2, 3};
  bmptest::WriteAll(err, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " to " + c.output);
    bmptest::WriteAll(dir / c.output, old);
    const std::vector<std::string> before = dir.Names();
    const Outcome o = RunCli({(dir / c.input).string(), "--threshold", "9", "-o", (dir / c.output).string()}, err, {},
                             absent);
    EXPECT_EQ(o.exitCode, 1);
    const std::string head = std::string(c.message) + "\n" + c.soname + ".absent: ";
    EXPECT_EQ(o.err.substr(0, head.size()), head) << o.err;
    EXPECT_EQ(o.err.find('\n', head.size()), o.err.size() - 1) << "one line of reason: " << o.err;
    EXPECT_EQ(o.err.substr(o.err.size() - 2), ".\n") << o.err;
    EXPECT_EQ(bmptest::ReadAll(dir / c.output), old);
    EXPECT_EQ(dir.Names(), before);
    fs::remove(dir / c.output);
  }
  const Outcome o = RunCli({(dir / "in.bmp").string(), "--rotate", "30", "-o", (dir / "out.bmp").string()}, err, {},
                           absent);
  EXPECT_EQ(o.exitCode, 0) << o.err;
  EXPECT_EQ(o.err, "");
}

}  // namespace
