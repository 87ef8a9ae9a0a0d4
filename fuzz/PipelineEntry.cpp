// libFuzzer entry of the pipeline target (see PipelineFuzzer.cpp).

#include "fuzz/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::PipelineOne(data, size);
  return 0;
}
