// In-process timing of the threshold kernel, run by hand:
//   threshold_kernel [--size WxH] [--rounds N] [--threshold T] [--only NAME]
//                    [--kernel-only | --plain-only]
// For each stored form the kernel has a route of its own for, on a noise
// picture (6000 x 4000 = 24 MP unless --size says otherwise): the median and
// fastest time of the Effect command's kernel (PrepareThresholdResult +
// ApplyThreshold on a fresh copy of the source) against the plain route every
// form can take (each row decoded to row pixels, each pixel compared), and
// the ratio of the medians. The two alternate round by round, so that load
// from other processes falls on both alike. Both must give the same bytes.
// Times are the thread's processor time.
//
// Built with -DBMPFX_BENCH=ON (target threshold_kernel). On a busy machine,
// count instructions instead, one form and one side at a time:
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='imaging::ApplyThreshold*'
//       threshold_kernel --only 8-bit --rounds 1 --kernel-only
// and for the plain route --toggle-collect='*PlainThreshold*' with --plain-only.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "imaging/Threshold.h"
#include "platform/graphics/TBitmap.h"

namespace {

double NowMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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

TBitmapFormat Grey(int bitCount) {
  TBitmapFormat f = Format(bitCount);
  const std::uint32_t entries = 1u << bitCount;
  for (std::uint32_t i = 0; i < entries; ++i) f.palette.push_back((i * 255 / (entries - 1)) * 0x010101u);
  return f;
}

TBitmap Noise(int w, int h, TBitmapFormat format) {
  TBitmap b(w, h, std::move(format));
  std::mt19937 rng(1);
  std::uint8_t* p = b.MutableBits();
  for (std::size_t i = 0; i < b.ImageSize(); i += 4) {
    const auto v = static_cast<std::uint32_t>(rng());
    std::memcpy(p + i, &v, std::min<std::size_t>(4, b.ImageSize() - i));
  }
  return b;
}

// What the kernel does without a route of its own for a form.
__attribute__((noinline)) TBitmap PlainThreshold(const TBitmap& source, int threshold) {
  const int w = source.Width();
  TBitmap reduced(w, source.Height(), TBitmapFormat::Monochrome());
  std::vector<std::uint32_t> row(static_cast<std::size_t>(w));
  auto white = [&](int x) {
    const std::uint32_t p = row[static_cast<std::size_t>(x)];
    return static_cast<unsigned>(static_cast<int>(p & 0xFF) > threshold &&
                                 static_cast<int>((p >> 8) & 0xFF) > threshold &&
                                 static_cast<int>((p >> 16) & 0xFF) > threshold);
  };
  for (int i = 0; i < source.Height(); ++i) {
    const int y = source.Format().topDown ? i : source.Height() - 1 - i;
    source.DecodeRow(y, row.data());
    std::uint8_t* out = reduced.ScanLine(y);
    int x = 0;
    for (; x + 8 <= w; x += 8) {
      unsigned byte = 0;
      for (int k = 0; k < 8; ++k) byte = (byte << 1) | white(x + k);
      out[x >> 3] = static_cast<std::uint8_t>(byte);
    }
    for (; x < w; ++x) out[x >> 3] |= static_cast<std::uint8_t>(white(x) << (7 - (x & 7)));
  }
  return reduced;
}

TBitmap Kernel(const TBitmap& source, int threshold) {
  TBitmap result = source;
  ProgressSink progress;
  imaging::PrepareThresholdResult(result, source);
  progress.SetMax(source.Width() - 1);
  return imaging::ApplyThreshold(source, result, threshold, progress);
}

}  // namespace

int main(int argc, char** argv) {
  int w = 6000, h = 4000, rounds = 9, threshold = 180;
  bool kernel = true, plain = true;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--size" && i + 1 < argc) {
      std::sscanf(argv[++i], "%dx%d", &w, &h);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--threshold" && i + 1 < argc) {
      threshold = std::atoi(argv[++i]);
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--kernel-only") {
      plain = false;
    } else if (a == "--plain-only") {
      kernel = false;
    } else {
      std::fprintf(stderr, "threshold_kernel: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  const struct {
    const char* name;
    TBitmapFormat format;
  } forms[] = {
      {"24-bit", Format(24)},
      {"32-bit", TBitmapFormat::Rgb32()},
      {"32-bit-fields-8-8-8", Format(32, true, 0xFF0000, 0xFF00, 0xFF)},
      {"32-bit-fields-10-10-10", Format(32, true, 0x3FF00000, 0x000FFC00, 0x000003FF)},
      {"16-bit-5-5-5", Format(16)},
      {"16-bit-5-6-5", Format(16, true, 0xF800, 0x07E0, 0x001F)},
      {"8-bit", Grey(8)},
      {"4-bit", Grey(4)},
      {"1-bit", TBitmapFormat::Monochrome()},
  };
  std::printf("%d x %d, threshold %d, %d rounds (thread processor time, ms)\n", w, h, threshold, rounds);
  std::printf("%-24s %14s %14s %8s\n", "form", "kernel median", "plain median", "ratio");
  for (const auto& form : forms) {
    if (!only.empty() && only != form.name) continue;
    const TBitmap source = Noise(w, h, form.format);
    std::vector<double> kernelMs, plainMs;
    TBitmap fromKernel, fromPlain;
    for (int r = 0; r < rounds; ++r) {
      if (kernel) {
        const double t0 = NowMs();
        fromKernel = Kernel(source, threshold);
        kernelMs.push_back(NowMs() - t0);
      }
      if (plain) {
        const double t0 = NowMs();
        fromPlain = PlainThreshold(source, threshold);
        plainMs.push_back(NowMs() - t0);
      }
    }
    if (kernel && plain) {
      if (std::memcmp(fromKernel.Bits(), fromPlain.Bits(), fromKernel.ImageSize()) != 0) {
        std::printf("%-24s the kernel and the plain route DIFFER\n", form.name);
        return 1;
      }
      const double k = Median(kernelMs), p = Median(plainMs);
      std::printf("%-24s %8.1f (%4.1f) %8.1f (%4.1f) %7.2fx\n", form.name, k,
                  *std::min_element(kernelMs.begin(), kernelMs.end()), p,
                  *std::min_element(plainMs.begin(), plainMs.end()), p / k);
    } else {
      const auto& ms = kernel ? kernelMs : plainMs;
      std::printf("%-24s %s median %.1f (fastest %.1f)\n", form.name, kernel ? "kernel" : "plain", Median(ms),
                  *std::min_element(ms.begin(), ms.end()));
    }
  }
  return 0;
}
