#pragma once
// What each fuzz target does with one input. The libFuzzer entry points
// (DecodeEntry.cpp, PipelineEntry.cpp) call these, and so does the core
// tests' FuzzRegressionTest, so that ./test runs exactly what the fuzzers run.
// A finding ends the process: a crash, a sanitizer report, an exception the
// reader does not throw, or an abort after a line on stderr saying which
// check failed.

#include <cstddef>
#include <cstdint>

namespace fuzz {

// The BMP reader on arbitrary bytes (DecodeFuzzer.cpp).
void DecodeOne(const std::uint8_t* data, std::size_t size);

// What bmpfx-cli does with a file, in memory; the last six bytes are the
// order, the threshold and the angle (PipelineFuzzer.cpp).
void PipelineOne(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
