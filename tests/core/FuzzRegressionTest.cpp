// The fuzz targets' own code (fuzz/DecodeFuzzer.cpp, fuzz/PipelineFuzzer.cpp)
// on the inputs they start from and on a few small ones made for the corners
// the fuzzers look for, so that ./test and ./test --sanitize run every check
// the fuzzers make. A check that fails ends the test binary with a line on
// stderr naming it; a finding of the fuzzers, once fixed, joins the table of
// TrickyInputs as the few bytes that show it.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "fuzz/FuzzTargets.h"
#include "fuzz/Seeds.h"
#include "platform/formats/BmpCodec.h"
#include "tests/core/BmpTestUtil.h"

namespace {

using bmptest::BmpLayout;
using fuzz::bytes;

// Both targets on one file, the pipeline with every parameter set of the
// seeds and the extra ones given.
void RunBothTargets(const std::string& name, const bytes& file,
                    const std::vector<fuzz::PipelineParameters>& extra = {}) {
  std::vector<fuzz::PipelineParameters> parameters(std::begin(fuzz::kSeedParameters), std::end(fuzz::kSeedParameters));
  parameters.insert(parameters.end(), extra.begin(), extra.end());
  try {
    fuzz::DecodeOne(file.data(), file.size());
    for (const fuzz::PipelineParameters& p : parameters) {
      const bytes input = fuzz::WithParameters(file, p);
      fuzz::PipelineOne(input.data(), input.size());
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << name << ": " << e.what();
  }
}

TEST(FuzzRegression, SeedFiles) {
  const auto seeds = fuzz::SeedFiles();
  EXPECT_GE(seeds.size(), 20u);
  for (const auto& [name, file] : seeds) RunBothTargets(name, file);
}

// A picture of the given size whose pixel bytes follow from the seed.
BmpLayout Noise(std::int32_t width, std::int32_t height, std::uint16_t bitCount, unsigned seed) {
  BmpLayout s;
  s.width = width;
  s.height = height;
  s.bitCount = bitCount;
  if (bitCount <= 8) {
    s.table = {0x000000, 0xFFFFFF, 0x808080, 0x123456};
    s.clrUsed = bitCount == 1 ? 2 : 4;
    s.table.resize(s.clrUsed);
  }
  const std::size_t stride = (static_cast<std::size_t>(width) * bitCount + 31) / 32 * 4;
  s.pixels = bmptest::RandomBytes(stride * static_cast<std::size_t>(height < 0 ? -height : height), seed);
  return s;
}

TEST(FuzzRegression, TrickyInputs) {
  struct Case {
    std::string name;
    BmpLayout layout;
    std::vector<fuzz::PipelineParameters> extra;
  };
  std::vector<Case> cases;
  {
    // A delta past the last row, then more runs that have nowhere to go.
    BmpLayout s = Noise(5, 3, 8, 1);
    s.compression = 1;
    s.pixels = {2, 1, 0, 2, 0, 9, 5, 3, 0, 0, 2, 2, 0, 1};
    cases.push_back({"rle8-delta-past-the-end", s, {}});
  }
  {
    // An odd absolute run (its padding byte follows) and a run far past the row.
    BmpLayout s = Noise(5, 3, 4, 2);
    s.compression = 2;
    s.pixels = {0, 7, 0x12, 0x34, 0x56, 0x70, 255, 0x21, 0, 0, 3, 0x45, 0, 1};
    cases.push_back({"rle4-odd-run-and-long-run", s, {}});
  }
  {
    BmpLayout s = Noise(5, 3, 16, 3);
    s.compression = 3;
    s.masks = {0, 0, 0};
    cases.push_back({"bitfields16-zero-masks", s, {}});
  }
  {
    BmpLayout s = Noise(3, -2, 32, 4);
    s.headerSize = 56;
    s.compression = 6;
    s.masks = {0xFF000000, 0x00FF0000, 0x0000FF00, 0x000000FF};
    cases.push_back({"alphafields32-top-down", s, {}});
  }
  {
    BmpLayout s = Noise(5, 3, 24, 5);
    s.offset = 4096;
    cases.push_back({"pixels-past-the-end", s, {}});
  }
  {
    // Indices 4 to 255 point past a four-entry table.
    BmpLayout s = Noise(7, 5, 8, 6);
    cases.push_back({"indices-past-the-table", s, {}});
  }
  // Several bands of rows, streamed from two threads, one bit a pixel.
  cases.push_back({"one-bit-several-bands", Noise(37, 300, 1, 7), {{0, 128, 90}, {1, 64, 30}, {0, 1, 271}}});
  cases.push_back({"single-pixel", Noise(1, 1, 24, 8), {{1, 0, INT_MIN}, {0, 255, INT_MAX}}});
  cases.push_back({"one-row", Noise(600, 1, 24, 9), {{1, 10, 89}, {0, 10, 1}}});
  for (const Case& c : cases) {
    const bytes file = c.layout.Bytes();
    // Each reaches the reader's pixels, as it is meant to.
    EXPECT_NO_THROW(DecodeBmp(file.data(), file.size())) << c.name;
    RunBothTargets(c.name, file, c.extra);
  }
}

}  // namespace
