// The threshold kernel alone, in process, on a 6000 x 4000 picture in several
// stored forms: median of repeated runs of PrepareThresholdResult +
// ApplyThreshold on a fresh copy of the source, as the Effect command does it
// (with the source in view, and for table images also without it, which
// converts the result first).
// Built by hand against the core library, e.g. from a Release build dir:
//   c++ -O2 -std=c++20 -I.. ../bench/threshold_kernel.cpp libbmpfx_core.a -o threshold_kernel
// (the library needs the BMP codec linked in as well once it is part of it).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "imaging/Threshold.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000, kRuns = 15;

double MedianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

TBitmap Picture(TBitmapFormat format) {
  TBitmap b(kWidth, kHeight, std::move(format));
  std::mt19937 rng(1);
  for (int y = 0; y < kHeight; ++y) {
    std::uint8_t* row = b.ScanLine(y);
    for (std::size_t i = 0; i < b.Stride(); ++i) row[i] = static_cast<std::uint8_t>(rng());
  }
  return b;
}

void Measure(const char* name, const TBitmap& source, bool sourceInView = true) {
  std::vector<double> ms;
  std::size_t white = 0;
  for (int run = 0; run < kRuns; ++run) {
    ProgressSink progress;
    TBitmap result = source;
    const auto start = std::chrono::steady_clock::now();
    if (sourceInView) {
      imaging::PrepareThresholdResult(result, source);
    } else {
      imaging::PrepareThresholdResult(result);
    }
    progress.SetMax(source.Width() - 1);
    result = imaging::ApplyThreshold(source, result, 180, progress);
    const auto stop = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    white += result.Bits()[result.ImageSize() / 2];
  }
  std::printf("%-26s %8.2f ms  (min %.2f, %zu)\n", name, MedianMs(ms), *std::min_element(ms.begin(), ms.end()),
              white);
}

// What reading the same pixels costs, for scale.
void MeasureRead(const TBitmap& source) {
  std::vector<double> ms;
  std::uint64_t sum = 0;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const auto* p = reinterpret_cast<const std::uint64_t*>(source.Bits());
    std::uint64_t s = 0;
    for (std::size_t i = 0; i < source.ImageSize() / 8; ++i) s += p[i];
    sum += s;
    const auto stop = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
  }
  std::printf("%-26s %8.2f ms  (%llu)\n", "read the 24-bit pixels", MedianMs(ms), static_cast<unsigned long long>(sum & 1));
}

TBitmapFormat Format(int bitCount, bool bitfields = false, std::uint32_t r = 0, std::uint32_t g = 0,
                     std::uint32_t b = 0) {
  TBitmapFormat f;
  f.bitCount = bitCount;
  f.bitfields = bitfields;
  f.redMask = r;
  f.greenMask = g;
  f.blueMask = b;
  return f;
}

}  // namespace

int main() {
  const TBitmap rgb24 = Picture(Format(24));
  MeasureRead(rgb24);
  Measure("24-bit", rgb24);
  Measure("32-bit", Picture(Format(32)));
  TBitmapFormat indexed = Format(8);
  for (std::uint32_t i = 0; i < 256; ++i) indexed.palette.push_back(i * 0x010101u);
  const TBitmap eightBit = Picture(indexed);
  Measure("8-bit", eightBit);
  Measure("8-bit, result converted", eightBit, false);
  Measure("16-bit 5-6-5", Picture(Format(16, true, 0xF800, 0x07E0, 0x001F)));
  const TBitmap oneBit = Picture(TBitmapFormat::Monochrome());
  Measure("1-bit", oneBit);
  Measure("1-bit, result converted", oneBit, false);
}
