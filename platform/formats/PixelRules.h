#pragma once
// How the pixels of PNG, TIFF and JPEG files become the pixels of a TBitmap:
// the rules every format reader shares, written once.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/graphics/TBitmap.h"

namespace formats {

// A 16-bit channel narrowed to 8 bits, rounded to nearest: the rule the BMP
// reader uses for wide bit fields, (v·255 + max/2) / max.
constexpr std::uint8_t Narrow16(std::uint32_t v) { return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u); }

// A sample of any depth up to 32 bits to 8 bits by the same rule,
// (v·255 + ⌊max/2⌋) / max: 12-bit 4095 is 255, 2048 is 128.
constexpr std::uint8_t NarrowBits(std::uint64_t v, int bits) {
  const std::uint64_t max = (std::uint64_t{1} << bits) - 1;
  return static_cast<std::uint8_t>((v * 255u + max / 2) / max);
}

// A channel c with opacity a over white paper, at 8 bits:
// (c·a + 255·(255 − a) + 127) / 255, rounded to nearest.
constexpr std::uint8_t OverWhite8(std::uint32_t c, std::uint32_t a) {
  return static_cast<std::uint8_t>((c * a + 255u * (255u - a) + 127u) / 255u);
}
// The same at 16 bits, then narrowed: a 16-bit file is composited at its own
// precision before it is rounded once to 8 bits.
constexpr std::uint8_t OverWhite16(std::uint32_t c, std::uint32_t a) {
  const std::uint64_t v = (std::uint64_t{c} * a + 65535ull * (65535u - a) + 32767u) / 65535u;
  return Narrow16(static_cast<std::uint32_t>(v));
}

// 8 bits per pixel with a 256-entry grey ramp: how grey files are held.
TBitmapFormat GreyFormat();
// Whether the format is that grey ramp (written back as grey).
bool IsGreyRamp(const TBitmapFormat& format);
// A colour table entry (B, G, R, 0 as a BMP file stores it).
constexpr std::uint32_t TableEntry(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return b | (std::uint32_t{g} << 8) | (std::uint32_t{r} << 16);
}
// 8 bits per pixel with the given table.
TBitmapFormat IndexedFormat(std::vector<std::uint32_t> table);
// The one-bit form (0 black, 1 white) when the table is exactly that.
bool IsBlackWhite(const TBitmapFormat& format);

// Samples of 1, 2, 4 or 8 bits, the leftmost in the high bits of each byte
// (as PNG, TIFF and BMP pack them), one byte each.
void UnpackSamples(const std::uint8_t* in, int depth, std::size_t count, std::uint8_t* out);

// What a picture is written as, in every format: black and white as packed
// bits, a grey ramp as grey levels, other tables as indices, the rest as RGB.
enum class WrittenKind { Bilevel, Grey, Indexed, Rgb };
WrittenKind WrittenKindOf(const TBitmapFormat& format);
// Bytes of one written row of a picture this wide.
std::size_t WrittenRowSize(WrittenKind kind, int width);
// Row y (0 the top) as written: packed bits, one byte per pixel (level or
// index), or R, G, B bytes. scratch is any buffer the caller keeps.
void WrittenRow(const TBitmap& bitmap, WrittenKind kind, int y, std::uint8_t* out, std::vector<std::uint32_t>& scratch);
// Whether a Bilevel picture has more black pixels than white.
bool MostlyBlack(const TBitmap& bitmap);

// Resolution in dots per inch as pixels per metre, rounded.
constexpr std::int32_t PerInchToPerMetre(double dpi) {
  return dpi <= 0 || dpi > 1e7 ? 0 : static_cast<std::int32_t>(dpi * 10000.0 / 254.0 + 0.5);
}

}  // namespace formats
