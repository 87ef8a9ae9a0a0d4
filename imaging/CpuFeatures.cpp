/*
 * Asks the processor once, on the first call, which vector instructions it has and keeps the
 * answer; with other compilers or processors both flags stay false.
 */
#include "imaging/CpuFeatures.h"

namespace imaging {
namespace {

CpuFeatures Detect() {
  CpuFeatures features;
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __builtin_cpu_init();
#if defined(__SSSE3__)
  features.ssse3 = true;  // the build assumes it already
#else
  features.ssse3 = __builtin_cpu_supports("ssse3") != 0;
#endif
  features.avx2 = __builtin_cpu_supports("avx2") != 0;
#endif
  return features;
}

}  // namespace

const CpuFeatures& Cpu() {
  static const CpuFeatures features = Detect();
  return features;
}

}  // namespace imaging
