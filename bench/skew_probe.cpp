// The skew finder in one process over many files, for development: each
// file's angle, confidence, reason and the finder's own processor time (not
// counting the file's decoding; processor time, since the machine is shared),
// to compare versions without process starts.
//
//   skew_probe [--repeat N] FILE...   ->  FILE <tab> angle <tab> confidence <tab> reason <tab> ms
//
// With --repeat, the least time of N runs. Not a CMake target; after a build,
// from the top folder (one line):
//   g++ -std=c++20 -O3 -I. bench/skew_probe.cpp build/libbmpfx_formats.a
//       build/libbmpfx_core.a -ldl -lpthread -o skew_probe

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>

#include "imaging/Skew.h"
#include "platform/formats/ImageFile.h"

namespace {

double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1, repeat = 1;
  if (argc > 2 && std::string(argv[1]) == "--repeat") {
    repeat = std::max(1, std::atoi(argv[2]));
    first = 3;
  }
  for (int i = first; i < argc; ++i) {
    try {
      const TBitmap picture = LoadImage(argv[i]);
      imaging::Skew skew;
      double took = 1e300;
      for (int r = 0; r < repeat; ++r) {
        const double start = CpuMs();
        skew = imaging::FindSkew(picture);
        took = std::min(took, CpuMs() - start);
      }
      std::printf("%s\t%.3f\t%.3f\t%s\t%.2f\n", argv[i], skew.angle, skew.confidence,
                  std::string(skew.reason).c_str(), took);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", argv[i], e.what());
    }
  }
  return 0;
}
