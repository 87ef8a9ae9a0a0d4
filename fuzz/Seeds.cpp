// The seed files of the fuzzers (see Seeds.h).

#include "fuzz/Seeds.h"

#include <utility>

#include "tests/core/BmpTestUtil.h"

namespace fuzz {

namespace {

using bmptest::BmpLayout;

// A picture 5 pixels wide (rows need padding at every depth) and 3 high with
// varied pixel bytes.
BmpLayout Plain(std::uint16_t bitCount, std::uint32_t colors) {
  BmpLayout s;
  s.width = 5;
  s.height = 3;
  s.bitCount = bitCount;
  s.clrUsed = colors;
  // The mask keeps each entry to 24 bits: the fifth product, 0x13B9B4B, becomes 0x3B9B4B. With
  // colors at 0 the table stays empty.
  for (std::uint32_t i = 0; i < colors; ++i) s.table.push_back((0x3F1F0Fu * (i + 1)) & 0xFFFFFF);
  // BMP rows fill whole 4-byte units: at 24 bits, 120 bits become 16 bytes, the last of them
  // padding. The pattern below runs through the padding too, so it is not zero.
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
  // The runs replace the plain rows entirely. The 8-bit table has only 8 colours, so indices in
  // the data must stay below 8.
  BmpLayout s = Plain(fourBit ? 4 : 8, fourBit ? 16 : 8);
  s.compression = fourBit ? 2 : 1;
  s.pixels = std::move(data);
  return s;
}

}  // namespace

std::vector<std::pair<std::string, bytes>> SeedFiles() {
  std::vector<std::pair<std::string, BmpLayout>> layouts;
  layouts.emplace_back("pal1", Plain(1, 2));
  layouts.emplace_back("pal4", Plain(4, 16));
  layouts.emplace_back("pal4-short-table", Plain(4, 5));
  layouts.emplace_back("pal8", Plain(8, 0));
  // The header's colour count stays 0, which in a BMP means the full 256 entries at 8 bits.
  layouts.back().second.table.assign(256, 0x00808080);
  layouts.emplace_back("pal8-12", Plain(8, 12));
  layouts.emplace_back("rgb16", Plain(16, 0));
  layouts.emplace_back("rgb24", Plain(24, 0));
  layouts.emplace_back("rgb32", Plain(32, 0));
  {
    BmpLayout s = Plain(24, 0);
    // A negative height marks rows stored from the top down; the pixel bytes stay the same.
    s.height = -3;
    layouts.emplace_back("rgb24-topdown", s);
  }
  {
    BmpLayout s = Plain(8, 0);
    s.headerSize = 12;
    // The 12-byte header has no field for a colour count, so the table must be complete.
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
    // Of 48 bytes, two whole pixels and one byte of the third remain.
    s.pixels.resize(7);  // ends inside the pixel rows
    layouts.emplace_back("rgb24-short", s);
  }
  std::vector<std::pair<std::string, bytes>> out;
  for (const auto& [name, layout] : layouts) out.emplace_back(name, layout.Bytes());
  return out;
}

bytes WithParameters(const bytes& file, const PipelineParameters& p) {
  bytes out = file;
  out.push_back(p.order);
  out.push_back(p.threshold);
  // Low byte first, as PipelineOne reads it on a little-endian machine: -90 is 0xFFFFFFA6 and
  // gives A6 FF FF FF. These six bytes must stay last, since it finds them by counting from the
  // end.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(p.angle) >> shift));
  return out;
}

}  // namespace fuzz
