// The one entry to every format: formats told by name and by choice.

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/sysutils/Progress.h"
#include "imaging/Threshold.h"
#include "platform/formats/ImageFile.h"
#include "platform/formats/JpegCodec.h"
#include "platform/formats/PixelRules.h"
#include "platform/formats/PngCodec.h"
#include "platform/formats/TiffCodec.h"
#include "platform/formats/BmpFile.h"
#include "platform/sysutils/Exceptions.h"
#include "tests/core/BmpTestUtil.h"
#include "tests/core/FormatsTestUtil.h"

namespace {


// Checks that an output's format comes from the choice when one is given and otherwise from the
// path's extension, with letter case ignored in both. JPEG, which the readers accept, is refused
// as an output format instead of being replaced by a default.
TEST(ImageFile, FormatsByNameAndChoice) {
  EXPECT_EQ(FormatForOutput("a/b.PNG", ""), ImageFormat::Png);
  EXPECT_EQ(FormatForOutput("x.tif", ""), ImageFormat::Tiff);
  EXPECT_EQ(FormatForOutput("x.Tiff", ""), ImageFormat::Tiff);
  EXPECT_EQ(FormatForOutput("x.bmp", ""), ImageFormat::Bmp);
  EXPECT_EQ(FormatForOutput("/dev/null", ""), ImageFormat::Bmp);
  // The dot belongs to the directory, so the name has no extension and falls to BMP as /dev/null
  // does.
  EXPECT_EQ(FormatForOutput("dir.d/name", ""), ImageFormat::Bmp);
  EXPECT_EQ(FormatForOutput("x.jpg", "png"), ImageFormat::Png);
  EXPECT_EQ(FormatForOutput("x.png", "TIFF"), ImageFormat::Tiff);
  EXPECT_THROW(FormatForOutput("x.jpg", ""), EUnknownFormat);
  EXPECT_THROW(FormatForOutput("x.gif", ""), EUnknownFormat);
  // An unknown choice throws even though the extension alone would give PNG.
  EXPECT_THROW(FormatForOutput("x.png", "jpeg"), EUnknownFormat);
  EXPECT_FALSE(FormatFromName("jpg"));
}

}  // namespace
