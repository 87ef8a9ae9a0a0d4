// Writes the seed files (Seeds.h) into OUT/decode, and the same files with
// the pipeline target's six parameter bytes (order, threshold, then the angle
// as a little-endian 32-bit value) into OUT/pipeline, and PNG, TIFF and JPEG
// files of every kind their readers know into OUT/png, OUT/tiff and OUT/jpeg.
// They give the fuzzers a start in each branch of the reader; the public
// corpus adds files made by other programs.
//
//   make_seeds OUT

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/Seeds.h"
#include "tests/core/FormatsTestUtil.h"

namespace {

namespace fs = std::filesystem;
using fuzz::bytes;

// PNG, TIFF and JPEG files of every kind their readers know, small.
std::vector<std::pair<std::string, bytes>> FormatSeeds(const std::string& format) {
  std::vector<std::pair<std::string, bytes>> out;
  // 73 is odd, so the bytes run through all 256 values before repeating: 19, 92, 165, 238, 55 and
  // on. Every run gives the same samples.
  auto samples = [](std::size_t n) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 73 + 19);
    return b;
  };
  if (format == "png") {
    struct Kind {
      std::uint8_t type, depth;
      int channels;
    };
    // Colour type, bit depth, samples per pixel. The last counts alpha and must agree with the
    // type, as the row size below rests on it.
    const Kind kinds[] = {{0, 1, 1}, {0, 2, 1}, {0, 4, 1}, {0, 8, 1}, {0, 16, 1}, {3, 1, 1}, {3, 4, 1}, {3, 8, 1},
                          {2, 8, 3}, {2, 16, 3}, {4, 8, 2}, {4, 16, 2}, {6, 8, 4}, {6, 16, 4}};
    for (const Kind& k : kinds) {
      for (const bool interlaced : {false, true}) {
        fmttest::PngSpec s;
        s.width = 7;
        s.height = 5;
        s.colorType = k.type;
        s.depth = k.depth;
        s.interlaced = interlaced;
        // Each row is rounded up to whole bytes: 7 pixels of 3 channels at 16 bits take 42 bytes,
        // 210 for five rows; at 1 bit a row is one byte.
        s.rows = samples(5 * ((7 * k.channels * k.depth + 7) / 8));
        if (k.type == 3) {
          // One entry for each value an index of this depth can hold, so no sample points past the
          // palette.
          for (std::uint32_t i = 0; i < (1u << k.depth); ++i) s.palette.push_back(i * 0x010305u);
        }
        // 19 is the first sample and the 35 bytes here all differ, so exactly one pixel has the
        // transparent grey.
        if (k.type == 0 && k.depth == 8) {
          s.hasTrns = true;
          s.trnsGrey = 19;
        }
        s.ppmX = s.ppmY = 3780;
        out.emplace_back("t" + std::to_string(k.type) + "d" + std::to_string(k.depth) + (interlaced ? "i" : ""),
                         fmttest::WritePng(s));
      }
    }
  } else if (format == "tiff") {
    struct Kind {
      const char* name;
      std::uint16_t photometric, bits, samples, compression, extra;
      int tile;
    };
    const Kind kinds[] = {
        {"g4", PHOTOMETRIC_MINISWHITE, 1, 1, COMPRESSION_CCITTFAX4, 0, 0},
        {"g3", PHOTOMETRIC_MINISBLACK, 1, 1, COMPRESSION_CCITTFAX3, 0, 0},
        {"grey-lzw", PHOTOMETRIC_MINISBLACK, 8, 1, COMPRESSION_LZW, 0, 0},
        {"grey16-tiles", PHOTOMETRIC_MINISBLACK, 16, 1, COMPRESSION_ADOBE_DEFLATE, 0, 16},
        {"palette", PHOTOMETRIC_PALETTE, 8, 1, COMPRESSION_PACKBITS, 0, 0},
        {"rgb", PHOTOMETRIC_RGB, 8, 3, COMPRESSION_NONE, 0, 0},
        {"rgb16-tiles", PHOTOMETRIC_RGB, 16, 3, COMPRESSION_LZW, 0, 16},
        {"rgba", PHOTOMETRIC_RGB, 8, 4, COMPRESSION_ADOBE_DEFLATE, EXTRASAMPLE_UNASSALPHA, 0},
        {"jpeg", PHOTOMETRIC_RGB, 8, 3, COMPRESSION_JPEG, 0, 0},
    };
    for (const Kind& k : kinds) {
      fmttest::TiffSpec s;
      s.width = 16;
      s.height = 8;
      s.photometric = k.photometric;
      s.bits = k.bits;
      s.samples = k.samples;
      s.compression = k.compression;
      s.extra = k.extra;
      s.tile = k.tile;
      // JPEG strips in TIFF must hold a multiple of 8 rows, so that picture is a single strip;
      // with 3, eight rows split into strips of 3, 3 and 2.
      s.rowsPerStrip = k.compression == COMPRESSION_JPEG ? 8 : 3;
      s.rows = samples(8 * ((16u * k.bits * k.samples + 7) / 8));
      if (k.photometric == PHOTOMETRIC_PALETTE) {
        for (int i = 0; i < 256; ++i) {
          // 257 stretches 0 to 255 over the 16 bits of a TIFF colour map entry: 255 * 257 is
          // 65535.
          s.red.push_back(static_cast<std::uint16_t>(i * 257));
          s.green.push_back(static_cast<std::uint16_t>(65535 - i * 257));
          s.blue.push_back(static_cast<std::uint16_t>(i * 100));
        }
      }
      s.xRes = s.yRes = 300;
      out.emplace_back(k.name, fmttest::WriteTiff(s));
      // Documents: the same kind of page three times over.
      s.pages = 3;
      // The single-page file was written before pages was set; setting it earlier would make both
      // files documents.
      out.emplace_back(std::string(k.name) + "-pages", fmttest::WriteTiff(s));
    }
  } else {
    // Any format name other than png and tiff lands here. Nine rows are one more than an 8-row
    // JPEG block, so the last blocks are only partly filled.
    for (const bool progressive : {false, true}) {
      for (const int components : {1, 3}) {
        out.emplace_back(std::string(progressive ? "progressive" : "baseline") + (components == 1 ? "-grey" : "-colour"),
                         fmttest::WriteJpeg(16, 9, components, samples(16 * 9 * components), progressive, 80, 72));
      }
    }
  }
  return out;
}

bool WriteFile(const fs::path& path, const bytes& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose stands first so that the file is closed even after a short write. Its result counts
  // too, because buffered bytes may fail to reach the disk only then.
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
    // The parameter sets are dealt out in turn and start again when they run out. The pairing
    // hangs on the order of SeedFiles, so a seed inserted in the middle shifts the parameters of
    // those after it.
    const fuzz::PipelineParameters& p = fuzz::kSeedParameters[index++ % std::size(fuzz::kSeedParameters)];
    if (!WriteFile(out / "pipeline" / (name + ".bmp"), fuzz::WithParameters(file, p))) return 1;
  }
  for (const std::string format : {"png", "tiff", "jpeg"}) {
    fs::create_directories(out / format);
    for (const auto& [name, file] : FormatSeeds(format)) {
      if (!WriteFile(out / format / (name + "." + format), file)) return 1;
    }
  }
  return 0;
}
