/*
 * Checks picture rotation by whole and fractional degrees: result sizes, pixels, progress reports,
 * failures and threading. Seeded helpers build the source pictures, a literal renderer supplies
 * the expected bytes, and the direct renderer has to reproduce them, padding included, with its
 * lattice, vector and thread options switched on and off. Two closed-form tests in double
 * precision tie the result to plain geometry, so that reference and fast code cannot share a
 * mistake unnoticed. The last tests go below the pictures, to the lattice proof for an angle and
 * to traced runs of repeated long double additions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "imaging/Rotate.h"
#include "imaging/RotateChain.h"
#include "imaging/RotateKernel.h"
#include "imaging/RotateLattice.h"
#include "imaging/RotateReference.h"
#include "platform/graphics/TBitmap.h"
#include "platform/sysutils/Exceptions.h"

namespace {

using imaging::RotatedExtent;
namespace rot = imaging::rotation;

// Remembers every change it is told about.
class RecordingProgress : public ProgressSink {
 public:
  // Both lists leave out immediate repeats, so a bar that runs once over rows 0 to 9 gives ten
  // positions and a single maximum of 9. A bar set back to 0 at the end would add a trailing 0.
  std::vector<int> positions;
  std::vector<int> maxima;

 protected:
  // Maximum and position are compared with their last recorded values separately, because one
  // notification may concern either of them. There is no lock here, so a renderer working on
  // several threads has to report its progress from one of them.
  void Changed() override {
    if (maxima.empty() || maxima.back() != Max()) maxima.push_back(Max());
    if (positions.empty() || positions.back() != Position()) positions.push_back(Position());
  }
};

// A picture whose pixels all differ from black and (nearly) all from each
// other; 32-bit pictures carry noise in the fourth byte, which must never
// reach the result.
TBitmap Picture(int w, int h, int bitCount, unsigned seed = 1, bool topDown = false) {
  // The generator is seeded by the caller and its sequence is fixed by the standard, so equal
  // arguments give the same picture on every run and a failure can be repeated.
  std::mt19937 rng(seed);
  TBitmapFormat f = bitCount == 32 ? TBitmapFormat::Rgb32() : TBitmapFormat::Display();
  f.bitCount = bitCount;
  f.topDown = topDown;
  if (bitCount == 8) {
    // The OR sets the lowest bit of each channel, so no palette entry can equal the black
    // background.
    for (int i = 0; i < 256; ++i) f.palette.push_back((rng() & 0xFFFFFF) | 0x010101);
  }
  TBitmap b(w, h, f);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = b.ScanLine(y);
    for (int x = 0; x < w; ++x) {
      // Packs the position into 24 bits: x takes the low 12 and y the bits above, so widths up to
      // 4096 keep the values distinct. The added constant keeps pixel (0, 0) off black. For x = 3,
      // y = 2 this gives 0x2003 + 0x010101 = 0x012104.
      const std::uint32_t v = (static_cast<std::uint32_t>(y) << 12 | static_cast<std::uint32_t>(x)) + 0x010101u;
      if (bitCount == 8) {
        row[x] = static_cast<std::uint8_t>(rng());
      } else if (bitCount == 24) {
        // Copies the three low bytes of the value, which relies on a little-endian machine.
        std::memcpy(row + 3 * x, &v, 3);
      } else {
        const std::uint32_t word = v | (rng() & 0xFF000000u);
        std::memcpy(row + 4 * x, &word, 4);
      }
    }
  }
  return b;
}

// The window's result image: a new image sized TW, then TH (white, 24-bit).
TBitmap ResultFor(RotatedExtent e) {
  TBitmap b;
  b.SetWidth(e.width);
  b.SetHeight(e.height);
  return b;
}

// Takes the public route with the default thread count. The target has exactly the turned size and
// is drawn at (0, 0), with black wherever the source does not reach.
TBitmap Rotated(const TBitmap& src, int angle) {
  TBitmap result = ResultFor(imaging::RotatedSize(src.Width(), src.Height(), angle));
  ProgressSink progress;
  imaging::DrawRotated(result, 0, 0, angle, src, clBlack, progress);
  return result;
}

// Compares the stored bytes rather than the colours, so row padding and the fourth byte of 32-bit
// pixels count too. The sizes are checked first, which keeps memcmp inside both buffers, and an
// empty image's bits are not read at all. Palettes and row order are not compared.
bool SameBytes(const TBitmap& a, const TBitmap& b) {
  return a.Width() == b.Width() && a.Height() == b.Height() && a.BitCount() == b.BitCount() &&
         a.ImageSize() == b.ImageSize() && (a.ImageSize() == 0 || std::memcmp(a.Bits(), b.Bits(), a.ImageSize()) == 0);
}

// Expects the x87 extended layout: eight bytes of significand with an explicit leading 1, then two
// bytes of sign and exponent. The exponent is stored with a bias of 0x3FFF, so 0x4000 means 1.
// Bytes after the tenth are padding and are not looked at.
TEST(Rotate, PiIsTheExtendedConstant) {
  const long double pi = rot::Pi();
  unsigned char bytes[sizeof(long double)];
  std::memcpy(bytes, &pi, sizeof pi);
  std::uint64_t significand;
  std::uint16_t signExponent;
  std::memcpy(&significand, bytes, 8);
  std::memcpy(&signExponent, bytes + 8, 2);
  EXPECT_EQ(significand, 0xC90FDAA22168C235ull);
  EXPECT_EQ(signExponent, 0x4000);  // 2^1, positive
  // The literal has more digits than the format can hold, so the compiler rounds it to the nearest
  // representable value, which has to be the same one.
  EXPECT_EQ(pi, 3.14159265358979323846264338327950288L);
}

// The expected sizes are w*|cos| + h*|sin| by h*|cos| + w*|sin|, rounded to the nearest integer.
// 100x50 at 30 degrees gives 86.6 + 25 = 111.6, so 112, and 43.3 + 50 = 93.3, so 93. 1x1 at 45
// degrees gives 1.41, so 1.
TEST(Rotate, TurnedSizes) {
  struct Case {
    int w, h, angle, tw, th;
  };
  const Case cases[] = {
      {100, 50, 0, 100, 50},   {100, 50, 180, 100, 50}, {100, 50, 360, 100, 50}, {100, 50, -180, 100, 50},
      {100, 50, 90, 50, 100},  {100, 50, 270, 50, 100}, {100, 50, -90, 50, 100}, {100, 50, 45, 106, 106},
      {100, 50, 30, 112, 93},  {100, 50, 1, 101, 52},   {4, 3, 45, 5, 5},        {1, 1, 45, 1, 1},
      {0, 0, 45, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " @ " + std::to_string(c.angle));
    const RotatedExtent e = imaging::RotatedSize(c.w, c.h, c.angle);
    EXPECT_EQ(e.width, c.tw);
    EXPECT_EQ(e.height, c.th);
  }
}

// The two functions of each case name the source pixel that result pixel (u, v) must show. At 90
// degrees (0, 0) shows source (0, 2), the bottom left corner, so a positive angle turns clockwise.
// 3690 is ten full turns plus 90 and shares that mapping.
TEST(Rotate, QuarterTurnsOfFourByThree) {
  const TBitmap src = Picture(4, 3, 24);
  struct Case {
    int angle, tw, th;
    int (*sx)(int u, int v);
    int (*sy)(int u, int v);
  };
  const Case cases[] = {
      {90, 3, 4, [](int, int v) { return v; }, [](int u, int) { return 2 - u; }},
      {180, 4, 3, [](int u, int) { return 3 - u; }, [](int, int v) { return 2 - v; }},
      {270, 3, 4, [](int, int v) { return 3 - v; }, [](int u, int) { return u; }},
      {-90, 3, 4, [](int, int v) { return 3 - v; }, [](int u, int) { return u; }},
      {0, 4, 3, [](int u, int) { return u; }, [](int, int v) { return v; }},
      {360, 4, 3, [](int u, int) { return u; }, [](int, int v) { return v; }},
      {-360, 4, 3, [](int u, int) { return u; }, [](int, int v) { return v; }},
      {3690, 3, 4, [](int, int v) { return v; }, [](int u, int) { return 2 - u; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.angle);
    const TBitmap r = Rotated(src, c.angle);
    ASSERT_EQ(r.Width(), c.tw);
    ASSERT_EQ(r.Height(), c.th);
    // Counts for each of the 12 source pixels how many result pixels carry its colour. As the
    // colours are distinct, a count of 1 everywhere means that no pixel was lost or doubled.
    std::vector<int> seen(12, 0);
    for (int v = 0; v < c.th; ++v) {
      for (int u = 0; u < c.tw; ++u) {
        EXPECT_EQ(r.GetPixel(u, v), src.GetPixel(c.sx(u, v), c.sy(u, v))) << u << "," << v;
        for (int i = 0; i < 12; ++i) seen[i] += r.GetPixel(u, v) == src.GetPixel(i % 4, i / 4);
      }
    }
    for (int i = 0; i < 12; ++i) EXPECT_EQ(seen[i], 1) << "source pixel " << i;
  }
}

TEST(Rotate, FullTurnsGiveTheSourceBack) {
  for (const int bitCount : {24, 32, 8}) {
    // The 7x5 size is odd both ways and not square, so a swap of the axes or a shift by one pixel
    // would show.
    const TBitmap src = Picture(7, 5, bitCount, 3);
    for (const int angle : {0, 360, -720, 3600}) {
      SCOPED_TRACE(std::to_string(bitCount) + " bit @ " + std::to_string(angle));
      const TBitmap r = Rotated(src, angle);
      ASSERT_EQ(r.Width(), 7);
      ASSERT_EQ(r.Height(), 5);
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) EXPECT_EQ(r.GetPixel(x, y), src.GetPixel(x, y));
    }
  }
}

TEST(Rotate, FortyFiveDegreesLeavesBlackCorners) {
  const TBitmap r = Rotated(Picture(4, 3, 24), 45);
  ASSERT_EQ(r.Width(), 5);
  ASSERT_EQ(r.Height(), 5);
  for (const auto& [x, y] : {std::pair{0, 0}, {4, 0}, {0, 4}, {4, 4}}) EXPECT_EQ(r.GetPixel(x, y), clBlack);
  EXPECT_NE(r.GetPixel(2, 2), clBlack);
}

// For a single pixel |cos| + |sin| lies between 1 and 1.414, so the size rounds to 1x1 at every
// angle, and the one sample falls on the middle of the source pixel. The smallest int is written
// as a subtraction because 2147483648 does not fit in an int.
TEST(Rotate, SinglePixelSurvivesEveryAngle) {
  const TBitmap src = Picture(1, 1, 24);
  for (const int angle : {0, 1, 30, 45, 89, 90, 135, 181, 270, 359, -1, -45, 2147483647, -2147483647 - 1}) {
    SCOPED_TRACE(angle);
    const TBitmap r = Rotated(src, angle);
    ASSERT_EQ(r.Width(), 1);
    ASSERT_EQ(r.Height(), 1);
    EXPECT_EQ(r.GetPixel(0, 0), src.GetPixel(0, 0));
  }
}

// The progress maximum is the turned height less one, which is -1 for an empty picture, and
// setting it raises the range error. This has to happen before the target is touched, so both an
// empty and a filled target must come out as they went in.
TEST(Rotate, EmptySourceFailsOnTheProgressRangeAndLeavesTheTarget) {
  const TBitmap empty;
  for (TBitmap target : {TBitmap(), Picture(3, 2, 24)}) {
    const TBitmap before = target;
    ProgressSink progress;
    try {
      imaging::DrawRotated(target, 0, 0, 30, empty, clBlack, progress);
      ADD_FAILURE() << "no failure";
    } catch (const EPropertyError& e) {
      EXPECT_EQ(std::string(e.what()), "プロパティ TProgressBar の範囲を超えています");
    }
    EXPECT_TRUE(SameBytes(target, before));
    EXPECT_EQ(target.Width(), before.Width());
  }
}

// The bar has to visit each row index once and in order, with one fixed maximum. A 9x6 picture
// turned by 90 degrees is 9 rows high, so the maximum is 8 and the positions run from 0 to 8,
// where the bar is left standing.
TEST(Rotate, ProgressCountsRows) {
  for (const int angle : {30, 90}) {
    const TBitmap src = Picture(9, 6, 24);
    const RotatedExtent e = imaging::RotatedSize(9, 6, angle);
    TBitmap target = ResultFor(e);
    RecordingProgress progress;
    imaging::DrawRotated(target, 0, 0, angle, src, clBlack, progress);
    EXPECT_EQ(progress.Max(), e.height - 1);
    std::vector<int> rows;
    for (int r = 0; r < e.height; ++r) rows.push_back(r);
    EXPECT_EQ(progress.maxima, std::vector<int>{e.height - 1});
    EXPECT_EQ(progress.positions, rows);
    EXPECT_EQ(progress.Position(), e.height - 1);
  }
}

// The closed form, in double and with the C library's own cos and sin,
// agrees except where a sample point falls within a hair of a pixel border.
TEST(Rotate, AgreesWithTheClosedFormAwayFromPixelBorders) {
  const int w = 41, h = 29;
  const TBitmap src = Picture(w, h, 24);
  for (const int angle : {30, 37, -100, 200}) {
    SCOPED_TRACE(angle);
    const TBitmap r = Rotated(src, angle);
    const double theta = angle * 3.14159265358979323846 / 180;
    const double c = std::cos(theta), s = std::sin(theta);
    // The centre of the result in pixel indices. Index u has its pixel centre at u + 0.5, so the
    // half is taken off here instead of being added at each sample.
    const double cu = r.Width() / 2.0 - 0.5, cv = r.Height() / 2.0 - 0.5;
    int borderline = 0, compared = 0;
    for (int v = 0; v < r.Height(); ++v) {
      for (int u = 0; u < r.Width(); ++u) {
        // Turns the offset from the result's centre back into the source. At 30 degrees the result
        // is 50x46, so cu = 24.5 and cv = 22.5. Pixel (24, 22) gives px = 20.5 - 0.433 - 0.25 =
        // 19.82 and py = 14.5 + 0.25 - 0.433 = 14.32, which is source pixel (19, 14).
        const double px = w / 2.0 + c * (u - cu) + s * (v - cv);
        const double py = h / 2.0 - s * (u - cu) + c * (v - cv);
        // On a border the last bit of a sum decides the floor, and double and long double
        // arithmetic may decide differently there.
        const auto nearBorder = [](double p) { return std::fabs(p - std::nearbyint(p)) < 1e-9; };
        if (nearBorder(px) || nearBorder(py)) {
          ++borderline;
          continue;
        }
        ++compared;
        const int x = static_cast<int>(std::floor(px)), y = static_cast<int>(std::floor(py));
        const TColor want = x >= 0 && x < w && y >= 0 && y < h ? src.GetPixel(x, y) : clBlack;
        EXPECT_EQ(r.GetPixel(u, v), want) << u << "," << v;
      }
    }
    // Limits how many pixels may be skipped, so that the comparison cannot become hollow. More
    // than the source's own 1189 pixels have to be compared.
    EXPECT_LE(borderline, 8);
    EXPECT_GT(compared, w * h);
  }
}

// ---- The fast routines against the literal one --------------------------

RotatedExtent FrameOf(const TBitmap& src, imaging::RotationAngle angle, rot::Frame frame) {
  // The size a result must have for this angle and frame, worked out by the same functions as the
  // renderer's tests use, so targets built from it fit exactly.
  return rot::FrameExtent(src.Width(), src.Height(), rot::AngleTrig(angle), frame);
}

// Produces the bytes the fast routines are measured against. Any bitCount other than 24 gives a
// 32-bit target. The frame passed to FrameOf and to the renderer must be the same, or the picture
// would not fit its target.
TBitmap ReferenceResult(const TBitmap& src, imaging::RotationAngle angle, int bitCount, TColor bk,
                        rot::Frame frame = rot::Frame::Whole) {
  const RotatedExtent e = FrameOf(src, angle, frame);
  TBitmap target = bitCount == 24 ? ResultFor(e) : TBitmap(e.width, e.height, TBitmapFormat::Rgb32());
  ProgressSink progress;
  rot::DrawRotatedReference(target, 0, 0, angle, src, bk, progress, frame);
  return target;
}

// Calls the direct renderer itself, not the public entry, so that the caller's choice of paths is
// the one used. Its precondition, a target of exactly the turned size at (0, 0), is checked first,
// and afterwards the bar must stand on the last row whichever path ran.
TBitmap DirectResult(const TBitmap& src, imaging::RotationAngle angle, int bitCount, TColor bk,
                     rot::DirectPaths paths, rot::Frame frame = rot::Frame::Whole) {
  const RotatedExtent e = FrameOf(src, angle, frame);
  TBitmap target = bitCount == 24 ? ResultFor(e) : TBitmap(e.width, e.height, TBitmapFormat::Rgb32());
  EXPECT_TRUE(rot::DirectApplies(target, 0, 0, e));
  RecordingProgress progress;
  rot::DrawRotatedDirect(target, angle, src, bk, progress, paths, frame);
  EXPECT_EQ(progress.Max(), e.height - 1);
  EXPECT_EQ(progress.Position(), e.height - 1);
  return target;
}

// Twenty chosen angles and ten seeded ones. The chosen ones include quarter turns, their
// neighbours at 89 and 91, and both ends of the int range. 2147483610 is 90 * 23860929, a quarter
// turn so large that a loss of precision in reducing the angle would show.
std::vector<int> AnglesToProve() {
  std::vector<int> angles = {0,   1,   -1,  30,  45,  89,    90,         91,         180,         270,
                             -90, 360, 719, 3690, 135, -135, 2147483647, -2147483647 - 1, 1073741823, 2147483610};
  std::mt19937 rng(20240611);
  // The remainder 0 to 1440 less 720 covers two full turns in either direction. The next loop
  // takes whole 32-bit values instead and so covers the int range.
  for (int i = 0; i < 6; ++i) angles.push_back(static_cast<int>(rng() % 1441) - 720);
  for (int i = 0; i < 4; ++i) angles.push_back(static_cast<int>(rng()));
  return angles;
}

TEST(RotateFastPaths, MatchTheReferenceByteForByte) {
  struct Size {
    int w, h;
  };
  // From one pixel through single rows and columns to widths such as 33, which is not a multiple
  // of a usual vector width and so leaves pixels over at a row's end.
  const Size sizes[] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {3, 2}, {4, 3}, {5, 5}, {16, 9}, {33, 20}, {64, 47}};
  const std::vector<int> angles = AnglesToProve();
  for (const int bitCount : {24, 32, 8}) {
    for (const Size& size : sizes) {
      const TBitmap src = Picture(size.w, size.h, bitCount, static_cast<unsigned>(size.w * 31 + size.h));
      for (const int angle : angles) {
        SCOPED_TRACE(std::to_string(bitCount) + " bit " + std::to_string(size.w) + "x" + std::to_string(size.h) +
                     " @ " + std::to_string(angle));
        for (const int out : {24, 32}) {
          // The background 0x123456 has three different bytes, so channels written in the wrong
          // order would show in the uncovered corners as well.
          const TBitmap want = ReferenceResult(src, angle, out, 0x123456);
          // Lattice and vector code on, then the lattice off, then both off. Switching the lattice
          // off makes quarter turns go through the general code, which must give the same bytes.
          for (const rot::DirectPaths paths : {rot::DirectPaths{true, true}, rot::DirectPaths{false, true},
                                               rot::DirectPaths{false, false}}) {
            EXPECT_TRUE(SameBytes(DirectResult(src, angle, out, 0x123456, paths), want))
                << "lattice " << paths.lattice << " vector " << paths.vector;
          }
        }
      }
    }
  }
}

TEST(RotateFastPaths, MatchTheReferenceOnLargerPictures) {
  struct Case {
    int w, h, bitCount;
    bool topDown;
  };
  // The last two have rows long enough to be rendered in several pieces.
  const Case cases[] = {{300, 200, 24, false}, {299, 201, 24, true}, {200, 300, 32, false},
                        {151, 97, 8, false},   {40, 900, 24, false}, {700, 520, 32, true}};
  for (const Case& c : cases) {
    const TBitmap src = Picture(c.w, c.h, c.bitCount, 7, c.topDown);
    for (const int angle : {0, 1, 30, 45, 89, 90, 91, 180, 270, -90, 719, 2147483647, -2147483647 - 1, 1073741823}) {
      SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " @ " + std::to_string(angle));
      // Rendered as 24-bit on black because that is what Rotated() produces.
      const TBitmap want = ReferenceResult(src, angle, 24, clBlack);
      EXPECT_TRUE(SameBytes(Rotated(src, angle), want));
      EXPECT_TRUE(SameBytes(DirectResult(src, angle, 24, clBlack, {false, false}), want));
      if (angle % 90 == 0) {
        // Forces vector code without the lattice on quarter turns, a combination that neither
        // comparison above asks for.
        EXPECT_TRUE(SameBytes(DirectResult(src, angle, 24, clBlack, {false, true}), want));
      }
    }
  }
}

// Sources read through the colour of each stored value or channel value:
// every stored byte random (row padding included), so indexed pictures with a
// short table hold indices past it, 16-bit pictures hold values with the
// unused top bit set, and bit-field pictures hold bits outside every mask.
struct LookedUpSource {
  const char* name;
  int bitCount;
  // A count of 0 leaves the palette empty, and a count below 2 to the power of bitCount leaves
  // some stored indices without an entry.
  int paletteEntries;  // indexed pictures
  std::uint32_t redMask, greenMask, blueMask;  // bit fields when any is set
  bool topDown;
};

// The mask rows go from ordinary to odd. 10-10-10 has channels wider than a byte. In the
// overlapping row red spans bits 9 to 24 and green bits 20 to 31, so they share five bits, while
// blue 0x0D is binary 1101 with a gap. The last row has no green bits at all.
const LookedUpSource kLookedUpSources[] = {
    {"1 bit, 2 entries", 1, 2, 0, 0, 0, false},
    {"1 bit, 1 entry", 1, 1, 0, 0, 0, true},
    {"4 bit, 16 entries", 4, 16, 0, 0, 0, true},
    {"4 bit, 5 entries", 4, 5, 0, 0, 0, false},
    {"8 bit, full table", 8, 256, 0, 0, 0, false},
    {"8 bit, 3 entries", 8, 3, 0, 0, 0, true},
    {"8 bit, no table", 8, 0, 0, 0, 0, false},
    {"16 bit 5-5-5", 16, 0, 0, 0, 0, false},
    {"16 bit 5-6-5 masks", 16, 0, 0xF800, 0x07E0, 0x001F, true},
    {"32 bit 8-8-8 masks, read as plain pixels", 32, 0, 0x00FF0000, 0x0000FF00, 0x000000FF, true},
    {"32 bit 10-10-10 masks", 32, 0, 0x3FF00000, 0x000FFC00, 0x000003FF, false},
    {"32 bit overlapping, gapped and 16-bit masks", 32, 0, 0x01FFFE00, 0xFFF00000, 0x0000000D, true},
    {"32 bit, a 24-bit mask and an empty one", 32, 0, 0xFFFFFF00, 0, 0x000000FF, false}};

TBitmap LookedUpPicture(int w, int h, const LookedUpSource& kind, unsigned seed) {
  std::mt19937 rng(seed);
  TBitmapFormat f = TBitmapFormat::Display();
  f.bitCount = kind.bitCount;
  f.topDown = kind.topDown;
  for (int i = 0; i < kind.paletteEntries; ++i) f.palette.push_back((rng() & 0xFFFFFF) | 0x010101);
  // With all masks zero the format stays without bit fields, which is how the 5-5-5 row differs
  // from the 5-6-5 one.
  if ((kind.redMask | kind.greenMask | kind.blueMask) != 0) {
    f.bitfields = true;
    f.redMask = kind.redMask;
    f.greenMask = kind.greenMask;
    f.blueMask = kind.blueMask;
  }
  TBitmap b(w, h, f);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = b.ScanLine(y);
    // Works on bytes instead of pixels, so one loop serves each depth from 1 to 32 bits.
    for (std::size_t i = 0; i < b.Stride(); ++i) row[i] = static_cast<std::uint8_t>(rng());
  }
  return b;
}

TEST(RotateFastPaths, LookedUpSourcesMatchTheReference) {
  struct Size {
    int w, h;
  };
  const std::vector<int> angles = AnglesToProve();
  for (const LookedUpSource& kind : kLookedUpSources) {
    for (const Size size : {Size{1, 1}, Size{7, 1}, Size{5, 5}, Size{33, 20}, Size{151, 97}}) {
      const TBitmap src = LookedUpPicture(size.w, size.h, kind, static_cast<unsigned>(size.w * 31 + size.h));
      for (const int angle : angles) {
        SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(size.w) + "x" + std::to_string(size.h) + " @ " +
                     std::to_string(angle));
        for (const int out : {24, 32}) {
          const TBitmap want = ReferenceResult(src, angle, out, 0x123456);
          // The third member is the number of threads. The vector option stays on in all four; the
          // same kinds of source are run without it in the fractional test further down.
          for (const rot::DirectPaths paths : {rot::DirectPaths{true, true, 1}, rot::DirectPaths{false, true, 1},
                                               rot::DirectPaths{true, true, 3}, rot::DirectPaths{false, true, 2}}) {
            EXPECT_TRUE(SameBytes(DirectResult(src, angle, out, 0x123456, paths), want))
                << "lattice " << paths.lattice << ", " << paths.threads << " threads";
          }
        }
      }
    }
  }
}

// Gathers streamed rows into the picture they belong to, counting how often
// each row arrives.
class RowCollector : public imaging::RotatedRowSink {
 public:
  explicit RowCollector(RotatedExtent e) : picture(ResultFor(e)), arrivals(static_cast<std::size_t>(e.height), 0) {}
  // May be called from several threads at once and with the bands in any order, so the row number
  // comes from the arguments alone. With first = 10 and count = 3 the data holds rows 12, 11 and
  // 10. Whole strides are copied, so a later SameBytes compares the padding as delivered.
  void Rows(int first, int count, const std::uint8_t* rows) override {
    const std::lock_guard<std::mutex> hold(lock_);
    const std::size_t stride = picture.Stride();
    for (int i = 0; i < count; ++i) {
      const int r = first + count - 1 - i;  // bottom-up, as a file stores them
      ++arrivals[static_cast<std::size_t>(r)];
      std::memcpy(picture.ScanLine(r), rows + static_cast<std::size_t>(i) * stride, stride);
    }
  }
  TBitmap picture;
  // One counter per row. A picture alone would not reveal a row that was delivered twice with the
  // same bytes.
  std::vector<int> arrivals;

 private:
  // Guards picture and arrivals while rows come in. The tests read both without it, but only after
  // the streaming call has returned.
  std::mutex lock_;
};

// ---- Fractional angles and the source-sized frame -------------------------

// Small and negative fractions, fractions near quarter turns (where a small
// picture still proves the lattice), a negative zero and large angles.
const long double kFractionalAngles[] = {0.05L,     -0.05L,       0.35L,     -2.75L,        1e-6L,   -0.0L,
                                         0.5L,      30.5L,        45.25L,    89.99L,        90.001L, -90.0001L,
                                         179.95L,   180.0000001L, 269.5L,    359.95L,       1234.567L,
                                         -1e7L - 0.5L};

// The label shows six decimals only, so 180.0000001 appears as 180.000000 in a failure message.
std::string Describe(const TBitmap& src, long double angle, rot::Frame frame) {
  return std::to_string(src.BitCount()) + " bit " + std::to_string(src.Width()) + "x" +
         std::to_string(src.Height()) + " @ " + std::to_string(static_cast<double>(angle)) +
         (frame == rot::Frame::Source ? ", source frame" : ", whole");
}

TEST(RotateFractional, FastPathsMatchTheReferenceByteForByte) {
  struct Size {
    int w, h;
  };
  const Size sizes[] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {4, 3}, {5, 5}, {16, 9}, {33, 20}, {64, 47}};
  std::vector<TBitmap> sources;
  for (const int bitCount : {24, 32, 8}) {
    for (const Size& size : sizes) {
      sources.push_back(Picture(size.w, size.h, bitCount, static_cast<unsigned>(size.w * 31 + size.h)));
    }
  }
  // One size is enough for each kind here, as the whole-degree test above already varies it.
  for (const LookedUpSource& kind : kLookedUpSources) sources.push_back(LookedUpPicture(33, 20, kind, 11));
  for (const TBitmap& src : sources) {
    for (const long double angle : kFractionalAngles) {
      for (const rot::Frame frame : {rot::Frame::Whole, rot::Frame::Source}) {
        SCOPED_TRACE(Describe(src, angle, frame));
        for (const int out : {24, 32}) {
          const TBitmap want = ReferenceResult(src, angle, out, 0x123456, frame);
          for (const rot::DirectPaths paths : {rot::DirectPaths{true, true, 1}, rot::DirectPaths{false, true, 1},
                                               rot::DirectPaths{false, false, 1}, rot::DirectPaths{true, true, 2}}) {
            EXPECT_TRUE(SameBytes(DirectResult(src, angle, out, 0x123456, paths, frame), want))
                << "lattice " << paths.lattice << " vector " << paths.vector << ", " << paths.threads << " threads";
          }
        }
      }
    }
  }
}

// The calls the command line makes, on pictures large enough for several
// bands and pieces, on several threads, held and streamed.
TEST(RotateFractional, HeldAndStreamedResultsMatchTheReference) {
  struct Case {
    int w, h, bitCount;
    bool topDown;
  };
  const Case cases[] = {{300, 200, 24, false}, {299, 201, 24, true}, {201, 299, 32, false}, {41, 900, 24, false}};
  // White, unlike the black used by Rotated(), so a background that was ignored would be noticed.
  const TColor bk = 0xFFFFFF;
  for (const Case& c : cases) {
    const TBitmap src = Picture(c.w, c.h, c.bitCount, 5, c.topDown);
    for (const long double angle : {0.05L, 0.35L, -2.75L, 30.5L, 90.001L, -179.95L}) {
      for (const rot::Frame frame : {rot::Frame::Whole, rot::Frame::Source}) {
        const bool keep = frame == rot::Frame::Source;
        const TBitmap want = ReferenceResult(src, angle, 24, bk, frame);
        const RotatedExtent e = FrameOf(src, angle, frame);
        // The source frame must equal the picture's size. For the whole frame the public
        // RotatedSize has to agree with FrameExtent, because callers use it to prepare for the
        // streamed rows.
        if (keep) {
          ASSERT_EQ(e.width, c.w);
          ASSERT_EQ(e.height, c.h);
        } else {
          const RotatedExtent size = imaging::RotatedSize(c.w, c.h, angle);
          ASSERT_EQ(size.width, e.width);
          ASSERT_EQ(size.height, e.height);
        }
        for (const int threads : {1, 3}) {
          SCOPED_TRACE(Describe(src, angle, frame) + ", " + std::to_string(threads) + " threads");
          // Starts empty on purpose: the call itself has to give the bitmap its size and format.
          TBitmap held;
          RecordingProgress heldProgress;
          if (keep) {
            imaging::RotateKeepingSize(src, held, angle, heldProgress, threads, bk);
          } else {
            imaging::Rotate(src, held, angle, heldProgress, threads, bk);
          }
          EXPECT_TRUE(SameBytes(held, want));
          // These calls set the bar back to 0 when they finish, whereas DrawRotated leaves it on
          // the last row.
          EXPECT_EQ(heldProgress.Position(), 0);

          RowCollector streamed(e);
          RecordingProgress streamProgress;
          if (keep) {
            imaging::StreamRotatedKeepingSize(angle, src, bk, streamProgress, streamed, threads);
          } else {
            imaging::StreamRotated(angle, src, bk, streamProgress, streamed, threads);
          }
          EXPECT_TRUE(SameBytes(streamed.picture, want));
          EXPECT_EQ(streamed.arrivals, std::vector<int>(static_cast<std::size_t>(e.height), 1));
          EXPECT_EQ(streamProgress.maxima, std::vector<int>{e.height - 1});
        }
      }
    }
  }
}

// A straightened page keeps its resolution (it measures what it did on
// paper); the whole turned picture keeps the window's display format.
TEST(RotateFractional, KeepingTheSizeKeepsTheResolution) {
  TBitmapFormat f = TBitmapFormat::Display();
  // The two resolutions differ by one so that an exchange of x and y would be caught.
  f.xPelsPerMeter = 11811;  // 300 dpi
  f.yPelsPerMeter = 11812;
  const TBitmap page(31, 45, f);
  ProgressSink progress;
  TBitmap kept, turned;
  imaging::RotateKeepingSize(page, kept, 0.35L, progress, 1, 0xFFFFFF);
  EXPECT_EQ(kept.Format().xPelsPerMeter, 11811);
  EXPECT_EQ(kept.Format().yPelsPerMeter, 11812);
  imaging::Rotate(page, turned, 0.35L, progress, 1, 0xFFFFFF);
  EXPECT_EQ(turned.Format().xPelsPerMeter, 0);
  EXPECT_EQ(turned.Format().yPelsPerMeter, 0);
}

// Independent of the chain: the frame's pixel centre (u, v) maps to the
// source's centre plus the offset from the frame's centre, turned; in double
// with the C library's cos and sin, so only samples within a hair of a pixel
// border may differ. The source-sized frame keeps the picture's size and
// fills what the turn uncovers.
TEST(RotateFractional, AgreesWithTheClosedFormAwayFromPixelBorders) {
  const int w = 41, h = 29;
  const TBitmap src = Picture(w, h, 24);
  const TColor bk = 0xFFFFFF;
  for (const long double angle : {0.0L, 0.35L, -2.75L, 30.5L, -100.25L, 0.05L}) {
    for (const bool keep : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<double>(angle)) + (keep ? " keeping the size" : ""));
      TBitmap r;
      ProgressSink progress;
      if (keep) {
        imaging::RotateKeepingSize(src, r, angle, progress, 2, bk);
        ASSERT_EQ(r.Width(), w);
        ASSERT_EQ(r.Height(), h);
      } else {
        imaging::Rotate(src, r, angle, progress, 2, bk);
      }
      const double theta = static_cast<double>(angle) * 3.14159265358979323846 / 180;
      const double c = std::cos(theta), s = std::sin(theta);
      // Taken from the result's real size, so the same formula serves both frames. At 0 degrees
      // with the size kept, cu = 20 and pixel 0 samples px = 20.5 - 20 = 0.5, the middle of source
      // pixel 0.
      const double cu = r.Width() / 2.0 - 0.5, cv = r.Height() / 2.0 - 0.5;
      int borderline = 0, covered = 0, uncovered = 0;
      for (int v = 0; v < r.Height(); ++v) {
        for (int u = 0; u < r.Width(); ++u) {
          const double px = w / 2.0 + c * (u - cu) + s * (v - cv);
          const double py = h / 2.0 - s * (u - cu) + c * (v - cv);
          const auto nearBorder = [](double p) { return std::fabs(p - std::nearbyint(p)) < 1e-9; };
          if (nearBorder(px) || nearBorder(py)) {
            ++borderline;
            continue;
          }
          const int x = static_cast<int>(std::floor(px)), y = static_cast<int>(std::floor(py));
          const bool inside = x >= 0 && x < w && y >= 0 && y < h;
          (inside ? covered : uncovered) += 1;
          EXPECT_EQ(r.GetPixel(u, v), inside ? src.GetPixel(x, y) : bk) << u << "," << v;
        }
      }
      EXPECT_LE(borderline, 8);
      // Turning keeps areas, so the whole frame must show nearly all of the 1189 source pixels;
      // more than 1070 are asked for. The source-sized frame loses corners and, near 90 degrees,
      // the ends of the longer side, so more than 594 is enough there.
      EXPECT_GT(covered, keep ? w * h / 2 : w * h * 9 / 10);
      // Turned by 2 degrees or more, the frame's corners leave the source.
      if (keep && std::fabs(angle) >= 2) {
        // At 2.75 degrees the corner rows lie 14 pixels from the centre and shift by 14 * 0.048 =
        // 0.67, more than the half pixel to the border. At 0.35 degrees even 20 pixels shift by
        // only 0.12, so nothing need be uncovered.
        EXPECT_GT(uncovered, 0);
      }
    }
  }
}

// Rendering in bands on several threads, into a picture or handed on as
// rows, gives the reference's bytes (padding included), every row once, and
// progress row by row in order on the calling thread.
TEST(RotateFastPaths, ThreadsAndStreamedRowsGiveTheSameBytes) {
  struct Case {
    int w, h, bitCount;
    bool topDown;
  };
  const Case cases[] = {{300, 200, 24, false}, {299, 201, 24, true}, {201, 299, 32, false}};
  std::vector<TBitmap> sources;
  for (const Case& c : cases) sources.push_back(Picture(c.w, c.h, c.bitCount, 5, c.topDown));
  for (const LookedUpSource& kind : kLookedUpSources) sources.push_back(LookedUpPicture(151, 97, kind, 5));
  for (const TBitmap& src : sources) {
    const int w = src.Width(), h = src.Height();
    for (const int angle : {0, 1, 30, 45, 90, -90, 180, 2147483647}) {
      const RotatedExtent e = imaging::RotatedSize(w, h, angle);
      const TBitmap want = ReferenceResult(src, angle, 24, clBlack);
      // The exact sequence of positions expected at any thread count. Bands may finish in any
      // order, but the bar must not show it.
      std::vector<int> rows;
      for (int r = 0; r < e.height; ++r) rows.push_back(r);
      for (const int threads : {1, 2, 3}) {
        SCOPED_TRACE(std::to_string(src.BitCount()) + " bit " + std::to_string(w) + "x" + std::to_string(h) + " @ " +
                     std::to_string(angle) + ", " + std::to_string(threads) + " threads");
        TBitmap drawn = ResultFor(e);
        RecordingProgress drawProgress;
        imaging::DrawRotated(drawn, 0, 0, angle, src, clBlack, drawProgress, threads);
        EXPECT_TRUE(SameBytes(drawn, want));
        EXPECT_EQ(drawProgress.positions, rows);

        RowCollector streamed(e);
        RecordingProgress streamProgress;
        imaging::StreamRotated(angle, src, clBlack, streamProgress, streamed, threads);
        EXPECT_TRUE(SameBytes(streamed.picture, want));
        EXPECT_EQ(streamed.arrivals, std::vector<int>(static_cast<std::size_t>(e.height), 1));
        EXPECT_EQ(streamProgress.maxima, std::vector<int>{e.height - 1});
        EXPECT_EQ(streamProgress.positions, rows);
      }
    }
  }
}

// A band that cannot be taken ends the rendering with that failure, on
// whichever thread it happened, and the other threads stop.
TEST(RotateFastPaths, AFailingBandStopsEveryThread) {
  class FailingSink : public imaging::RotatedRowSink {
   public:
    explicit FailingSink(int failAt) : failAt_(failAt) {}
    // Counts under the lock, so exactly one call is the failing one, on whichever thread it comes.
    // The guard is released as the exception leaves, and calls that arrive later are still counted
    // without throwing.
    void Rows(int, int, const std::uint8_t*) override {
      const std::lock_guard<std::mutex> hold(lock_);
      if (++calls == failAt_) throw EWriteError(std::string(msg::WriteError));
    }
    int calls = 0;

   private:
    int failAt_;
    std::mutex lock_;
  };
  // Many thin bands: a scheduler that ignores the failure writes all of them,
  // while one that stops writes at most the bands already in flight. How many
  // those are depends on how long the failing thread takes to raise the stop,
  // which a loaded machine can stretch, so the bound leaves room for that.
  const TBitmap src = Picture(160, 3000, 24);
  // At 30 degrees the height is 160 * 0.5 + 3000 * 0.866 = 2678 rows, which at 128 rows a band
  // rounds up to 21 bands. Fewer than 10 calls are then allowed. The 128 has to follow the
  // renderer's band height if that changes.
  const RotatedExtent e = imaging::RotatedSize(160, 3000, 30);
  const int bands = (e.height + 127) / 128;
  ASSERT_GE(bands, 20);
  for (const int threads : {1, 2, 4}) {
    for (const int failAt : {1, 3}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, failing band " + std::to_string(failAt));
      FailingSink sink(failAt);
      ProgressSink progress;
      // The exception has to reach the caller with its own type, also when it was thrown on a
      // worker thread.
      EXPECT_THROW(imaging::StreamRotated(30, src, clBlack, progress, sink, threads), EWriteError);
      EXPECT_LT(sink.calls, bands / 2);
    }
  }
}

TEST(RotateFastPaths, StreamingAnEmptySourceFailsOnTheProgressRange) {
  RowCollector sink({0, 0});
  ProgressSink progress;
  EXPECT_THROW(imaging::StreamRotated(30, TBitmap(), clBlack, progress, sink, 2), EPropertyError);
}

TEST(RotateFastPaths, OtherPlacesAndFormatsUseTheReference) {
  const TBitmap src = Picture(20, 13, 24);
  const RotatedExtent e = imaging::RotatedSize(20, 13, 30);
  struct Case {
    int x, y, bitCount, extra;
  };
  // In turn: a shifted position with a negative coordinate, a target larger than the result, an
  // 8-bit target, and a shift and a larger target together on 32 bits. Each breaks a condition of
  // the direct renderer, which needs an exact fit at (0, 0) and 24 or 32 bits.
  for (const Case& c : {Case{3, -2, 24, 0}, Case{0, 0, 24, 5}, Case{0, 0, 8, 0}, Case{-4, 6, 32, 2}}) {
    TBitmapFormat f = TBitmapFormat::Display();
    f.bitCount = c.bitCount;
    if (c.bitCount == 8) f.palette = {0, 0xFFFFFF, 0x808080};
    // The second bitmap is copied before any drawing, so pixels outside the turned picture start
    // equal and must stay equal.
    TBitmap a(e.width + c.extra, e.height + c.extra, f), b = a;
    ProgressSink pa, pb;
    imaging::DrawRotated(a, c.x, c.y, 30, src, 0x00FF00, pa);
    rot::DrawRotatedReference(b, c.x, c.y, 30, src, 0x00FF00, pb);
    EXPECT_TRUE(SameBytes(a, b));
  }
}

TEST(RotateFastPaths, TurningAPictureOntoItself) {
  TBitmap pic = Picture(6, 6, 24);
  // Taken before the turn, since the picture is about to be overwritten. Source and target are one
  // object below, and a pixel read after its place was written would already be a turned one.
  const TBitmap want = ReferenceResult(pic, 90, 24, clBlack);
  ProgressSink progress;
  ASSERT_TRUE(rot::DirectApplies(pic, 0, 0, imaging::RotatedSize(6, 6, 90)));
  imaging::DrawRotated(pic, 0, 0, 90, pic, clBlack, progress);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 6; ++x) EXPECT_EQ(pic.GetPixel(x, y), want.GetPixel(x, y)) << x << "," << y;
  }
}

// The lattice proof holds for quarter turns of large pictures, at huge angles
// too, and never for other angles.
TEST(RotateFastPaths, QuarterTurnLattice) {
  // The large values are multiples of 90: 2147483610 is 90 * 23860929, which equals one quarter
  // turn, and 1073741760 is 90 * 11930464, which equals none.
  for (const int angle : {0, 90, 180, 270, -90, 3690, 2147483610, -2147483610, 1073741760}) {
    SCOPED_TRACE(angle);
    const rot::Trig t = rot::AngleTrig(angle);
    // Only numbers are worked out here, no bitmap is made, so a 6000x4000 picture costs nothing.
    const RotatedExtent e = rot::Extent(6000, 4000, t);
    EXPECT_TRUE(rot::QuarterTurnLattice(rot::StartPosition(6000, 4000, e, t), t, e).exact);
  }
  for (const int angle : {1, 30, 45, 89, 91, 2147483647}) {
    const rot::Trig t = rot::AngleTrig(angle);
    const RotatedExtent e = rot::Extent(6000, 4000, t);
    EXPECT_FALSE(rot::QuarterTurnLattice(rot::StartPosition(6000, 4000, e, t), t, e).exact) << angle;
  }
  // A fraction close enough to a quarter turn that no floor moves on the
  // whole picture is still a lattice, in either frame; a tenth of a degree
  // moves the last rows by 7 pixels.
  for (const rot::Frame frame : {rot::Frame::Whole, rot::Frame::Source}) {
    // A millionth of a degree is 1.7e-8 radians and moves a sample by about 0.0001 pixels over
    // 6000 columns. Samples at a quarter turn sit half a pixel from the borders, so no floor
    // changes.
    for (const long double angle : {1e-6L, -0.0L, 90.000001L, 180.0000001L, -90.000001L}) {
      const rot::Trig t = rot::AngleTrig(angle);
      const RotatedExtent e = rot::FrameExtent(6000, 4000, t, frame);
      EXPECT_TRUE(rot::QuarterTurnLattice(rot::StartPosition(6000, 4000, e, t), t, e).exact)
          << static_cast<double>(angle);
    }
    for (const long double angle : {0.1L, -0.05L, 89.9L, 180.5L}) {
      const rot::Trig t = rot::AngleTrig(angle);
      const RotatedExtent e = rot::FrameExtent(6000, 4000, t, frame);
      EXPECT_FALSE(rot::QuarterTurnLattice(rot::StartPosition(6000, 4000, e, t), t, e).exact)
          << static_cast<double>(angle);
    }
  }
}

// TraceChain against the chain itself, value for value, and TraceChains
// against TraceChain: random starts and steps, steps with few significant
// bits (ties to even), zero crossings and steps too small to move the value.
TEST(RotateFastPaths, TracedRunsReproduceTheChain) {
  std::mt19937_64 rng(99);
  // 1e-20 and -3e-19 lie below the spacing of a 64-bit significand for values around 1 and above,
  // so adding them there changes nothing.
  std::vector<long double> steps = {0.0L, 1.0L, -1.0L, 0.5L, 0.75L, -0.625L, 1e-20L, -3e-19L, 0.1L};
  for (const int angle : {1, 30, 45, 60, 89, 2147483647}) {
    // The steps a real rotation uses along a row: x grows by the cosine and y falls by the sine
    // for each pixel.
    steps.push_back(rot::AngleTrig(angle).c);
    steps.push_back(-rot::AngleTrig(angle).s);
  }
  for (int i = 0; i < 40; ++i) {
    // A significand with a random run of trailing zeros puts a tie in binade
    // e_d + zeros + 1.
    const int zeros = static_cast<int>(rng() % 40);
    // The OR sets the top bit, and since at most 39 low bits are cleared it stays set. The
    // significand is therefore full length, and scaling by 2^-64 to 2^-69 gives steps from 1/64 up
    // to 1.
    const std::uint64_t significand = ((rng() | (1ull << 63)) >> zeros) << zeros;
    const long double d = std::ldexp(static_cast<long double>(significand), -64 - static_cast<int>(rng() % 6));
    steps.push_back(rng() & 1 ? d : -d);
  }
  // Shrinking by 5.375 units rounds to 5 inside [8, 16); ten steps from
  // 8 + 50 units would end on 8 by that rule, but the last sum lies below 8,
  // where the spacing halves.
  steps.push_back(std::ldexp(-43.0L, -63));
  // Reused by each trial without being cleared here, so the checks on its first and last run also
  // need TraceChain to discard what an earlier call left.
  std::vector<rot::Run> runs;
  const rot::StepTable sideTable(-rot::AngleTrig(30).s);
  // std::equal with both ends given also compares the lengths, so a missing or extra run counts as
  // a difference.
  auto SameRuns = [](const std::vector<rot::Run>& a, const std::vector<rot::Run>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const rot::Run& x, const rot::Run& y) {
      return x.begin == y.begin && x.end == y.end && x.kind == y.kind && x.shift == y.shift && x.m == y.m &&
             x.dm == y.dm;
    });
  };
  int checked = 0;
  for (const long double d : steps) {
    const rot::StepTable table(d);
    for (int trial = 0; trial < 12; ++trial) {
      // From 0 to 2999 additions. With n = 0 there is just the start value, and the runs must
      // still cover it.
      const int n = static_cast<int>(rng() % 3000);
      const long double span = std::ldexp(1.0L, static_cast<int>(rng() % 14));
      long double v = (static_cast<long double>(rng()) / 0x1p64L - 0.5L) * 2 * span;
      if (trial == 0) v = 0;
      // Starts 37 steps below zero, so a positive step crosses zero in the middle of the run.
      if (trial == 1) v = -std::fabs(d) * 37;
      if (trial == 2) v = 8 - std::fabs(d) * 10;  // arrives at a binade border
      // Builds 8 plus 50 units: 2^63 * 2^-60 is 8, and one unit in [8, 16) is 2^-60. Together with
      // the last step in the list this is the case worked out above.
      if (trial == 3) v = std::ldexp(static_cast<long double>((1ull << 63) + 50), -60);
      const long double start = v;
      const long double traced = rot::TraceChain(v, table, n, runs);
      ASSERT_FALSE(runs.empty());
      ASSERT_EQ(runs.front().begin, 0);
      // A run's end is exclusive, and n additions make n + 1 values, numbered 0 to n.
      ASSERT_EQ(runs.back().end, n + 1);
      std::size_t run = 0;
      for (int k = 0; k <= n; ++k) {
        // Moves to the run that holds k and checks on the way that it begins where the previous
        // one ended, so the runs have neither gaps nor overlaps.
        while (runs[run].end <= k) {
          ASSERT_EQ(runs[run + 1].begin, runs[run].end);
          ++run;
        }
        const long double f = std::floor(v);
        // Floors are clamped to -1 below zero and to 2^31 at the top, since such values lie
        // outside any picture. -3.2 gives -1, 17.9 gives 17.
        const std::int64_t want = f < 0 ? -1 : f >= 0x1p31L ? (std::int64_t{1} << 31) : static_cast<std::int64_t>(f);
        ASSERT_EQ(runs[run].Floor(k), want) << "step " << static_cast<double>(d) << " k " << k;
        // Not done after the last value, so v ends after exactly n additions, the same end that
        // TraceChain returns.
        if (k < n) v = v + d;
        ++checked;
      }
      // Ten bytes are the value part of an extended number; the rest is padding. Comparing bytes
      // also tells -0 from +0, which == would not.
      ASSERT_EQ(std::memcmp(&traced, &v, 10), 0) << "end of chain, step " << static_cast<double>(d);
      // Traced beside another chain, each gives the same runs and end.
      std::vector<rot::Run> beside, other, alone;
      // The second chain always starts at 0.3 with its own step table, so any state leaking from
      // one chain into the other would change one of the two results.
      const auto [end, otherEnd] = rot::TraceChains(start, table, beside, 0.3L, sideTable, other, n);
      const long double otherAlone = rot::TraceChain(0.3L, sideTable, n, alone);
      ASSERT_EQ(std::memcmp(&end, &traced, 10), 0);
      ASSERT_EQ(std::memcmp(&otherEnd, &otherAlone, 10), 0);
      ASSERT_TRUE(SameRuns(beside, runs));
      ASSERT_TRUE(SameRuns(other, alone));
    }
  }
  // Guards against trials that check almost nothing. 62 steps with 12 trials each and about 1500
  // values a trial give roughly 1.1 million checks.
  EXPECT_GT(checked, 100000);
}

}  // namespace
