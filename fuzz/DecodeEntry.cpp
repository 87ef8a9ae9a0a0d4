// libFuzzer entry of the decode target (see DecodeFuzzer.cpp).

#include "fuzz/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::DecodeOne(data, size);
  return 0;
}
