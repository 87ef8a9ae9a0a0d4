// In-process timing of the rotation on a large picture, run by hand:
//   rotate_kernel [--size WxH] [--bits 24|32|8] [--rounds N] [--threads N] [--scalar]
//                 [--touched] [--reference] [--keep-size] [ANGLE...]
// ANGLE in degrees, whole or decimal (0.35). --keep-size frames the turn at
// the source's size, as RotateKeepingSize does. For each angle: the median and fastest time of DrawRotated into a result
// image made as the Rotate command makes it (the making is timed apart), and
// with --reference the literal routine once, whose bytes must be the same.
// --touched draws every round into one result whose memory is touched
// beforehand: the pixel work alone, without the first touches.
// Times are the thread's processor time (wall time with --threads N > 1).

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "imaging/Rotate.h"
#include "imaging/RotateKernel.h"
#include "imaging/RotateReference.h"
#include "platform/graphics/TBitmap.h"

namespace {

// Processor time of this thread: the machines are shared, and time spent
// waiting for the processor says nothing about the routine. With more than
// one thread at work, wall time.
bool gWallClock = false;
struct Clock {
  using time_point = double;
  static double now() {
    timespec t{};
    clock_gettime(gWallClock ? CLOCK_MONOTONIC : CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  }
};

double Ms(double a, double b) { return b - a; }

TBitmap Noise(int w, int h, int bits) {
  TBitmapFormat f = bits == 32 ? TBitmapFormat::Rgb32() : TBitmapFormat::Display();
  f.bitCount = bits;
  std::mt19937 rng(1);
  if (bits == 8) {
    for (int i = 0; i < 256; ++i) f.palette.push_back(rng() & 0xFFFFFF);
  }
  TBitmap b(w, h, f);
  std::uint8_t* p = b.MutableBits();
  for (std::size_t i = 0; i < b.ImageSize(); i += 4) {
    const std::uint32_t v = static_cast<std::uint32_t>(rng());
    std::memcpy(p + i, &v, std::min<std::size_t>(4, b.ImageSize() - i));
  }
  return b;
}

TBitmap NewResult(imaging::RotatedExtent e) {
  TBitmap b;
  b.SetWidth(e.width);
  b.SetHeight(e.height);
  return b;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int w = 6000, h = 4000, bits = 24, rounds = 7;
  bool reference = false, touched = false;
  imaging::rotation::DirectPaths paths;
  std::vector<long double> angles;
  auto frame = imaging::rotation::Frame::Whole;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--size" && i + 1 < argc) {
      std::sscanf(argv[++i], "%dx%d", &w, &h);
    } else if (a == "--bits" && i + 1 < argc) {
      bits = std::atoi(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--threads" && i + 1 < argc) {
      paths.threads = std::max(1, std::atoi(argv[++i]));
      gWallClock = paths.threads > 1;
    } else if (a == "--touched") {
      touched = true;
    } else if (a == "--scalar") {
      paths.vector = false;
    } else if (a == "--reference") {
      reference = true;
    } else if (a == "--keep-size") {
      frame = imaging::rotation::Frame::Source;
    } else {
      angles.push_back(std::strtold(a.c_str(), nullptr));
    }
  }
  if (angles.empty()) angles = {90, 30};
  const TBitmap src = Noise(w, h, bits);
  std::printf("%d x %d, %d bit, %d rounds\n", w, h, bits, rounds);
  {
    // The floor on this machine now: copying the picture into touched memory.
    std::vector<double> copy;
    TBitmap into(w, h, src.Format());
    std::memset(into.MutableBits(), 1, into.ImageSize());
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = Clock::now();
      std::memcpy(into.MutableBits(), src.Bits(), src.ImageSize());
      copy.push_back(Ms(t0, Clock::now()));
    }
    std::printf("copying the picture (memcpy, touched memory): median %.1f ms\n", Median(copy));
  }
  for (const long double angle : angles) {
    const imaging::RotatedExtent e =
        imaging::rotation::FrameExtent(w, h, imaging::rotation::AngleTrig(angle), frame);
    std::vector<double> make, rotate;
    TBitmap last;
    TBitmap reused;
    if (touched) {
      reused = NewResult(e);
      std::memset(reused.MutableBits(), 1, reused.ImageSize());
    }
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = Clock::now();
      TBitmap fresh = touched ? TBitmap() : NewResult(e);
      TBitmap& result = touched ? reused : fresh;
      const auto t1 = Clock::now();
      ProgressSink progress;
      imaging::rotation::DrawRotatedDirect(result, angle, src, clBlack, progress, paths, frame);
      const auto t2 = Clock::now();
      make.push_back(Ms(t0, t1));
      rotate.push_back(Ms(t1, t2));
      if (!touched) last = std::move(result);
    }
    if (touched) last = std::move(reused);
    std::printf("%8.3Lf deg -> %d x %d: rotate median %.1f ms (fastest %.1f), making the result %.1f ms\n", angle,
                e.width, e.height, Median(rotate), *std::min_element(rotate.begin(), rotate.end()), Median(make));
    if (reference) {
      TBitmap result = NewResult(e);
      ProgressSink progress;
      const auto t0 = Clock::now();
      imaging::rotation::DrawRotatedReference(result, 0, 0, angle, src, clBlack, progress, frame);
      const auto t1 = Clock::now();
      const bool same = std::memcmp(result.Bits(), last.Bits(), result.ImageSize()) == 0;
      std::printf("         literal routine %.1f ms, bytes %s\n", Ms(t0, t1), same ? "identical" : "DIFFER");
      if (!same) return 1;
    }
  }
  return 0;
}
