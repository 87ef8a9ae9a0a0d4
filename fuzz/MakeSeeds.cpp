// Writes small BMP files of every kind the reader knows into OUT/decode, and
// the same files with the pipeline target's six parameter bytes (order,
// threshold, then the angle as a little-endian 32-bit value) into
// OUT/pipeline, and PNG, TIFF and JPEG files of every kind their readers know
// into OUT/png, OUT/tiff and OUT/jpeg. They give
// the fuzzers a start in each branch of the reader; the public corpus adds
// files made by other programs.
//
//   make_seeds OUT

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/formats/ImageFile.h"
#include "tests/core/BmpTestUtil.h"
#include "tests/core/FormatsTestUtil.h"

namespace {

namespace fs = std::filesystem;
using bmptest::BmpLayout;
using bytes = std::vector<std::uint8_t>;

// A picture 5 pixels wide (rows need padding at every depth) and 3 high with
// varied pixel bytes.
BmpLayout Plain(std::uint16_t bitCount, std::uint32_t colors) {
  BmpLayout s;
  s.width = 5;
  s.height = 3;
  s.bitCount = bitCount;
  s.clrUsed = colors;
  for (std::uint32_t i = 0; i < colors; ++i) s.table.push_back((0x3F1F0Fu * (i + 1)) & 0xFFFFFF);
  const std::size_t stride = (5u * bitCount + 31) / 32 * 4;
  for (std::size_t i = 0; i < stride * 3; ++i) s.pixels.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  return s;
}

BmpLayout Fields(std::uint16_t bitCount, std::uint32_t headerSize, std::uint32_t compression,
                 std::vector<std::uint32_t> masks) {
  BmpLayout s = Plain(bitCount, 0);
  s.headerSize = headerSize;
  s.compression = compression;
  s.masks = std::move(masks);
  return s;
}

BmpLayout RunLength(bool fourBit, bytes data) {
  BmpLayout s = Plain(fourBit ? 4 : 8, fourBit ? 16 : 8);
  s.compression = fourBit ? 2 : 1;
  s.pixels = std::move(data);
  return s;
}

std::vector<std::pair<std::string, bytes>> Seeds() {
  std::vector<std::pair<std::string, BmpLayout>> layouts;
  layouts.emplace_back("pal1", Plain(1, 2));
  layouts.emplace_back("pal4", Plain(4, 16));
  layouts.emplace_back("pal4-short-table", Plain(4, 5));
  layouts.emplace_back("pal8", Plain(8, 0));
  layouts.back().second.table.assign(256, 0x00808080);
  layouts.emplace_back("pal8-12", Plain(8, 12));
  layouts.emplace_back("rgb16", Plain(16, 0));
  layouts.emplace_back("rgb24", Plain(24, 0));
  layouts.emplace_back("rgb32", Plain(32, 0));
  {
    BmpLayout s = Plain(24, 0);
    s.height = -3;
    layouts.emplace_back("rgb24-topdown", s);
  }
  {
    BmpLayout s = Plain(8, 0);
    s.headerSize = 12;
    for (std::uint32_t i = 0; i < 256; ++i) s.table.push_back(i * 0x010101u);
    layouts.emplace_back("core-pal8", s);
  }
  {
    BmpLayout s = Plain(24, 0);
    s.headerSize = 12;
    layouts.emplace_back("core-rgb24", s);
  }
  layouts.emplace_back("bitfields16-565", Fields(16, 40, 3, {0xF800, 0x07E0, 0x001F}));
  layouts.emplace_back("bitfields32-101010", Fields(32, 40, 3, {0x3FF00000, 0x000FFC00, 0x000003FF}));
  layouts.emplace_back("alphafields32", Fields(32, 40, 6, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}));
  layouts.emplace_back("v4-bitfields16", Fields(16, 108, 3, {0x7C00, 0x03E0, 0x001F}));
  layouts.emplace_back("v5-rgb24", Fields(24, 124, 0, {}));
  {
    BmpLayout s = Plain(24, 0);
    s.gap = bytes(7, 0xEE);
    layouts.emplace_back("rgb24-gap", s);
  }
  // Runs, an absolute run, a delta, end of line and end of picture.
  layouts.emplace_back("rle8", RunLength(false, {3, 1, 0, 3, 7, 6, 5, 0, 0, 0, 0, 2, 1, 1, 2, 4, 0, 1}));
  layouts.emplace_back("rle4", RunLength(true, {4, 0x12, 0, 3, 0x34, 0x50, 0, 0, 0, 2, 2, 1, 3, 0xAB, 0, 1}));
  {
    BmpLayout s = Plain(24, 0);
    s.pixels.resize(7);  // ends inside the pixel rows
    layouts.emplace_back("rgb24-short", s);
  }
  std::vector<std::pair<std::string, bytes>> out;
  for (const auto& [name, layout] : layouts) out.emplace_back(name, layout.Bytes());
  return out;
}

// PNG, TIFF and JPEG files of every kind their readers know, small.
std::vector<std::pair<std::string, bytes>> FormatSeeds(const std::string& format) {
  std::vector<std::pair<std::string, bytes>> out;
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
        s.rows = samples(5 * ((7 * k.channels * k.depth + 7) / 8));
        if (k.type == 3) {
          for (std::uint32_t i = 0; i < (1u << k.depth); ++i) s.palette.push_back(i * 0x010305u);
        }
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
      s.rowsPerStrip = k.compression == COMPRESSION_JPEG ? 8 : 3;
      s.rows = samples(8 * ((16u * k.bits * k.samples + 7) / 8));
      if (k.photometric == PHOTOMETRIC_PALETTE) {
        for (int i = 0; i < 256; ++i) {
          s.red.push_back(static_cast<std::uint16_t>(i * 257));
          s.green.push_back(static_cast<std::uint16_t>(65535 - i * 257));
          s.blue.push_back(static_cast<std::uint16_t>(i * 100));
        }
      }
      s.xRes = s.yRes = 300;
      out.emplace_back(k.name, fmttest::WriteTiff(s));
    }
  } else {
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
  // Orders, thresholds and angles: quarter turns, other angles, a huge one.
  struct Parameters {
    std::uint8_t order, threshold;
    std::int32_t angle;
  };
  const Parameters parameters[] = {{0, 128, 30}, {1, 0, 90}, {0, 255, -45}, {1, 180, 2000000007}, {1, 100, 180}};
  int index = 0;
  for (const auto& [name, file] : Seeds()) {
    if (!WriteFile(out / "decode" / (name + ".bmp"), file)) return 1;
    const auto& [order, threshold, angle] = parameters[index++ % std::size(parameters)];
    bytes withParameters = file;
    withParameters.push_back(order);
    withParameters.push_back(threshold);
    for (int shift = 0; shift < 32; shift += 8) {
      withParameters.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(angle) >> shift));
    }
    if (!WriteFile(out / "pipeline" / (name + ".bmp"), withParameters)) return 1;
  }
  for (const std::string format : {"png", "tiff", "jpeg"}) {
    fs::create_directories(out / format);
    for (const auto& [name, file] : FormatSeeds(format)) {
      if (!WriteFile(out / format / (name + "." + format), file)) return 1;
    }
  }
  return 0;
}
