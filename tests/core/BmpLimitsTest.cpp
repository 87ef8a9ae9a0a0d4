// What reading costs: files that claim huge pictures touch only the memory
// their bytes fill, and run-length data is read in time linear in its length.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/formats/BmpCodec.h"
#include "platform/sysutils/Exceptions.h"
#include "tests/core/BmpTestUtil.h"

namespace {

using bmptest::BmpLayout;
using bytes = std::vector<std::uint8_t>;

// The most memory this process has had in use so far, in KiB.
long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Runs body in a child process (whose peak starts at the parent's current use)
// and returns its exit code, or -1 when it did not exit normally.
int RunInChild(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) _exit(body());
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(BmpLimits, HugeClaimWithTinyBodyTouchesLittleMemory) {
  struct Case {
    const char* name;
    BmpLayout layout;
  };
  std::vector<Case> cases;
  {
    BmpLayout s;  // 768 MB of rows, 100 bytes of data
    s.width = 16000;
    s.height = 16000;
    s.pixels.assign(100, 0xAB);
    cases.push_back({"24 bits", s});
  }
  {
    BmpLayout s;  // 400 MB of rows; a run on the first and on the last row
    s.width = 20000;
    s.height = 20000;
    s.bitCount = 8;
    s.compression = 1;
    s.clrUsed = 2;
    s.table = {0, 0xFFFFFF};
    s.pixels = {10, 1};
    for (int y = 0; y + 255 < s.height; y += 255) s.pixels.insert(s.pixels.end(), {0, 2, 0, 255});
    s.pixels.insert(s.pixels.end(), {10, 1, 0, 1});
    cases.push_back({"run-length, delta far up", s});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes file = c.layout.Bytes();
    // The child's exit code is the growth of its peak in MiB (capped).
    const int grownMiB = RunInChild([&] {
      const long before = PeakResidentKiB();
      const TBitmap b = DecodeBmp(file.data(), file.size());
      if (b.Width() != c.layout.width || b.Height() != c.layout.height) return 255;
      const long after = PeakResidentKiB();
      if (before < 0 || after < 0) return 254;
      return static_cast<int>(std::min<long>((after - before) / 1024, 250));
    });
    ASSERT_GE(grownMiB, 0);
    ASSERT_LT(grownMiB, 254) << "no peak figure or wrong picture";
    EXPECT_LT(grownMiB, 32);
  }
}

TEST(BmpLimits, LongRunLengthStreamsReadInLinearTime) {
  // 15 MB of the smallest commands on a 4000 x 4000 picture: on each line,
  // runs of one pixel, each followed by a one-pixel move right, then an end of
  // line. Five million commands: any work per command that grows with the row,
  // the picture or the data read so far shows at once.
  constexpr int kSide = 4000;
  constexpr int kLines = 1300;
  constexpr int kRunsPerLine = 1990;
  bytes data;
  for (int line = 0; line < kLines; ++line) {
    for (int i = 0; i < kRunsPerLine; ++i) {
      data.insert(data.end(), {1, static_cast<std::uint8_t>(1 + line % 7)});  // one pixel
      data.insert(data.end(), {0, 2, 1, 0});                                 // skip one
    }
    data.insert(data.end(), {0, 0});  // end of line
  }
  data.insert(data.end(), {0, 1});
  BmpLayout s;
  s.width = kSide;
  s.height = kSide;
  s.bitCount = 8;
  s.compression = 1;
  s.clrUsed = 8;
  s.table.assign(8, 0);
  s.pixels = std::move(data);
  const bytes file = s.Bytes();

  const auto start = std::chrono::steady_clock::now();
  const TBitmap b = DecodeBmp(file.data(), file.size());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // One pass takes a fraction of a second even with sanitizers; the bound
  // only tells a pass from repeated work.
  EXPECT_LT(seconds, 20.0);
  ASSERT_EQ(b.Width(), kSide);
  for (int y : {0, 1, kLines / 2, kLines - 1}) {
    const std::uint8_t* row = b.Bits() + static_cast<std::size_t>(y) * b.Stride();
    EXPECT_EQ(row[0], 1 + y % 7) << "row " << y;
    EXPECT_EQ(row[1], 0) << "row " << y;
    EXPECT_EQ(row[2 * kRunsPerLine - 2], 1 + y % 7) << "row " << y;
    EXPECT_EQ(row[2 * kRunsPerLine], 0) << "row " << y;
  }
  EXPECT_EQ(b.Bits()[static_cast<std::size_t>(kLines) * b.Stride()], 0);
}

}  // namespace
