#pragma once
// What the processor offers beyond the instructions the build may assume,
// looked up once for every kernel that has a vector loop for it.

namespace imaging {

struct CpuFeatures {
  bool ssse3 = false;  // byte shuffles: the threshold's 24-bit and 8-bit loops
  bool avx2 = false;   // 256-bit integer lanes and gathers: the rotation's pixel loop
};

// The features of the processor this process runs on.
const CpuFeatures& Cpu();

}  // namespace imaging
