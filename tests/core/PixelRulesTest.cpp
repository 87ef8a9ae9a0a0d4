// The pixel rules shared by the readers, with values worked out by hand.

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


// The pixel rules, with values worked out by hand.
TEST(PixelRules, NarrowingAndWhitePaper) {
  // Pins the rounding of the 16-to-8-bit narrowing and of blending over white, at the ends of the
  // ranges and where rounding tips. Narrowing is v / 257 to the nearest: 128 / 257 = 0.498 gives
  // 0, 129 / 257 = 0.502 gives 1.
  const std::vector<std::pair<std::uint32_t, int>> narrow = {
      {0, 0}, {128, 0}, {129, 1}, {257, 1}, {32767, 127}, {32768, 128}, {65279, 254}, {65534, 255}, {65535, 255}};
  for (const auto& [v, want] : narrow) EXPECT_EQ(formats::Narrow16(v), want) << v;
  struct Over {
    std::uint32_t c, a;
    int want;
  };
  // For 200 at alpha 100: (200·100 + 255·155 + 127) / 255 = 233.9, cut to 233.
  for (const Over& o : std::vector<Over>{{0, 0, 255}, {0, 255, 0}, {0, 128, 127}, {200, 100, 233}, {255, 1, 255}, {10, 254, 11}}) {
    EXPECT_EQ(formats::OverWhite8(o.c, o.a), o.want) << o.c << " at " << o.a;
  }
  // For 1000 at alpha 40000 the blend is about 610 + 25535 = 26145, and 26145 / 257 = 101.7 rounds
  // to 102.
  for (const Over& o : std::vector<Over>{{0, 32768, 127}, {4660, 32768, 137}, {65535, 0, 255}, {0, 65535, 0}, {1000, 40000, 102}}) {
    EXPECT_EQ(formats::OverWhite16(o.c, o.a), o.want) << o.c << " at " << o.a;
  }
}

}  // namespace
