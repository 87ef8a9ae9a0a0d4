// Writes the seed files (Seeds.h) into OUT/decode, and the same files with
// the pipeline target's six parameter bytes (order, threshold, then the angle
// as a little-endian 32-bit value) into OUT/pipeline. They give the fuzzers a
// start in each branch of the reader; the public corpus adds files made by
// other programs.
//
//   make_seeds OUT

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>

#include "fuzz/Seeds.h"

namespace {

namespace fs = std::filesystem;
using fuzz::bytes;

bool WriteFile(const fs::path& path, const bytes& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds OUT\n");
    return 2;
  }
  const fs::path out = argv[1];
  fs::create_directories(out / "decode");
  fs::create_directories(out / "pipeline");
  std::size_t index = 0;
  for (const auto& [name, file] : fuzz::SeedFiles()) {
    if (!WriteFile(out / "decode" / (name + ".bmp"), file)) return 1;
    const fuzz::PipelineParameters& p = fuzz::kSeedParameters[index++ % std::size(fuzz::kSeedParameters)];
    if (!WriteFile(out / "pipeline" / (name + ".bmp"), fuzz::WithParameters(file, p))) return 1;
  }
  return 0;
}
