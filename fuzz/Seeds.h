#pragma once
// Small BMP files of every kind the reader knows, which give the fuzzers a
// start in each branch of the reader (make_seeds writes them out; the
// regression test runs them through both targets).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fuzz {

using bytes = std::vector<std::uint8_t>;

// Each file with its name.
std::vector<std::pair<std::string, bytes>> SeedFiles();

// The pipeline target's parameters: the order (bit 0: turn first), the
// threshold and the angle.
struct PipelineParameters {
  std::uint8_t order, threshold;
  std::int32_t angle;
};

// Orders, thresholds and angles: quarter turns, other angles, a huge one.
inline constexpr PipelineParameters kSeedParameters[] = {
    {0, 128, 30}, {1, 0, 90}, {0, 255, -45}, {1, 180, 2000000007}, {1, 100, 180},
    // with a scan operation on the result: adaptive threshold, dither, deskew
    {2, 128, 30}, {5, 77, 3}, {6, 200, -2}};

// An input of the pipeline target: the file followed by the parameters as
// six bytes (the angle little-endian).
bytes WithParameters(const bytes& file, const PipelineParameters& p);

}  // namespace fuzz
