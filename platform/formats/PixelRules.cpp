/*
 * Decides from a picture's bit count and colour table how its rows are written, and turns stored
 * rows into that form. WrittenKindOf makes the choice; WrittenRowSize and WrittenRow must both be
 * given that kind, as the one sizes the buffer the other fills. MostlyBlack counts bits straight
 * from the packed rows, so it holds only for Bilevel pictures.
 */
#include "platform/formats/PixelRules.h"

#include <bit>
#include <cstring>
#include <utility>

namespace formats {

TBitmapFormat GreyFormat() {
  std::vector<std::uint32_t> ramp(256);
  for (std::uint32_t v = 0; v < 256; ++v) ramp[v] = TableEntry(v, v, v);
  return IndexedFormat(std::move(ramp));
}

bool IsGreyRamp(const TBitmapFormat& format) {
  if (format.bitCount != 8 || format.bitfields || format.palette.size() != 256) return false;
  for (std::uint32_t v = 0; v < 256; ++v) {
    // The mask drops the entry's top byte, which carries no colour, so a table differing only
    // there still counts as the ramp.
    if ((format.palette[v] & 0xFFFFFFu) != TableEntry(v, v, v)) return false;
  }
  return true;
}

TBitmapFormat IndexedFormat(std::vector<std::uint32_t> table) {
  TBitmapFormat f;
  f.bitCount = 8;
  f.clrUsed = static_cast<std::uint32_t>(table.size());
  f.palette = std::move(table);
  return f;
}

bool IsBlackWhite(const TBitmapFormat& format) {
  return format.bitCount == 1 && format.palette.size() == 2 && (format.palette[0] & 0xFFFFFFu) == 0 &&
         (format.palette[1] & 0xFFFFFFu) == 0xFFFFFFu;
}

void UnpackSamples(const std::uint8_t* in, int depth, std::size_t count, std::uint8_t* out) {
  if (depth == 8) {
    std::memcpy(out, in, count);
    return;
  }
  const unsigned mask = (1u << depth) - 1;
  for (std::size_t x = 0; x < count; ++x) {
    const std::size_t bit = x * static_cast<std::size_t>(depth);
    // With depth 2, sample 5 starts at bit 10: byte 1, shifted right by 8 - 2 - 2 = 4. Depths 1, 2
    // and 4 divide 8, so no sample straddles two bytes.
    out[x] = static_cast<std::uint8_t>((in[bit / 8] >> (8 - depth - bit % 8)) & mask);
  }
}

WrittenKind WrittenKindOf(const TBitmapFormat& format) {
  // The narrow tests come first: a grey ramp also has 8 bits and would pass as Indexed. A one-bit
  // picture with other colours does end up Indexed, at one byte per pixel.
  if (IsBlackWhite(format)) return WrittenKind::Bilevel;
  if (IsGreyRamp(format)) return WrittenKind::Grey;
  if (format.bitCount <= 8) return WrittenKind::Indexed;
  return WrittenKind::Rgb;
}

std::size_t WrittenRowSize(WrittenKind kind, int width) {
  const auto w = static_cast<std::size_t>(width);
  return kind == WrittenKind::Bilevel ? (w + 7) / 8 : kind == WrittenKind::Rgb ? 3 * w : w;
}

void WrittenRow(const TBitmap& bitmap, WrittenKind kind, int y, std::uint8_t* out, std::vector<std::uint32_t>& scratch) {
  const std::uint8_t* in = bitmap.ScanLine(y);
  const auto w = static_cast<std::size_t>(bitmap.Width());
  if (kind == WrittenKind::Bilevel) {
    std::memcpy(out, in, WrittenRowSize(kind, bitmap.Width()));
  } else if (kind != WrittenKind::Rgb) {
    UnpackSamples(in, bitmap.BitCount(), w, out);
  } else if (bitmap.BitCount() == 24) {
    // 24-bit rows are stored B, G, R, so the outer two bytes change places.
    for (std::size_t x = 0; x < w; ++x) {
      out[3 * x] = in[3 * x + 2];
      out[3 * x + 1] = in[3 * x + 1];
      out[3 * x + 2] = in[3 * x];
    }
  } else {
    scratch.resize(w);
    bitmap.DecodeRow(y, scratch.data());
    for (std::size_t x = 0; x < w; ++x) {
      out[3 * x] = static_cast<std::uint8_t>(scratch[x] >> 16);
      out[3 * x + 1] = static_cast<std::uint8_t>(scratch[x] >> 8);
      out[3 * x + 2] = static_cast<std::uint8_t>(scratch[x]);
    }
  }
}

namespace {

// The set bits of a word, counted by halves. std::popcount is a library call
// where the processor's instruction is not assumed (the build's x86-64
// baseline): a call per byte took 11 % of a JPEG scan's whole way to a Group
// 4 page (31 of 279 million instructions); eight bytes a step take 3.
constexpr std::uint64_t Ones(std::uint64_t v) {
  // Each bit pair becomes its own count: 11 gives 3 - 1 = 2.
  v = v - ((v >> 1) & 0x5555555555555555ull);
  v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  // The product gathers all eight byte counts in the top byte; their sum is at most 64, so it
  // cannot overflow.
  return (v * 0x0101010101010101ull) >> 56;
}

}  // namespace

bool MostlyBlack(const TBitmap& bitmap) {
  const auto w = static_cast<std::size_t>(bitmap.Width());
  const std::size_t whole = w / 8;
  // The last byte's bits past the width are padding.
  const auto tail = static_cast<std::uint8_t>(0xFF00u >> (w % 8));
  std::uint64_t white = 0;
  for (int y = 0; y < bitmap.Height(); ++y) {
    const std::uint8_t* row = bitmap.ScanLine(y);
    std::size_t i = 0;
    for (; i + sizeof(std::uint64_t) <= whole; i += sizeof(std::uint64_t)) {
      std::uint64_t word;
      // Copied because a row pointer plus i may not be aligned for a 64-bit read; byte order does
      // not change the count.
      std::memcpy(&word, row + i, sizeof word);
      white += Ones(word);
    }
    for (; i < whole; ++i) white += Ones(row[i]);
    if (w % 8 != 0) white += Ones(static_cast<std::uint8_t>(row[whole] & tail));
  }
  // Strictly less: an even split, or a picture without pixels, is not mostly black.
  return 2 * white < std::uint64_t{w} * static_cast<std::uint64_t>(bitmap.Height());
}

}  // namespace formats
