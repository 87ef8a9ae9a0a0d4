#pragma once
// The layout of a BMP file's headers, read and written in this one place: the
// decoder, the banded row reader, --info and the writers all go through it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/formats/BmpSource.h"
#include "platform/graphics/TBitmap.h"

inline constexpr std::size_t kBmpFileHeaderSize = 14;
inline constexpr std::uint32_t kBmpCoreHeaderSize = 12;
inline constexpr std::uint32_t kBmpInfoHeaderSize = 40;
// Headers from this size on carry the red, green and blue masks themselves, at
// offsets 40..51; the fourth (alpha) mask at 52..55 is not used.
inline constexpr std::uint32_t kBmpHeaderWithMasksSize = 52;
inline constexpr std::uint32_t kBmpMaxColors = 256;

inline constexpr std::uint32_t kBmpCompressNone = 0;
inline constexpr std::uint32_t kBmpCompressRle8 = 1;
inline constexpr std::uint32_t kBmpCompressRle4 = 2;
inline constexpr std::uint32_t kBmpCompressBitfields = 3;
inline constexpr std::uint32_t kBmpCompressAlphaBitfields = 6;

struct BmpHeader {
  std::uint32_t headerSize = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;  // absolute value; the sign went into topDown
  bool topDown = false;
  int bitCount = 0;
  std::uint32_t compression = kBmpCompressNone;
  std::uint64_t tableEnd = 0;  // file offset just past the colour table
  std::uint32_t dataOffset = 0;
  TBitmapFormat format;

  [[nodiscard]] bool RunLength() const {
    return compression == kBmpCompressRle8 || compression == kBmpCompressRle4;
  }
  // Where the pixel rows start in a file of fileSize bytes: the offset the
  // file header gives where it lies past the table and inside the file, else
  // right after the table.
  [[nodiscard]] std::uint64_t PixelDataStart(std::uint64_t fileSize) const {
    return (dataOffset >= tableEnd && dataOffset < fileSize) ? dataOffset : tableEnd;
  }
};

// Headers, masks and colour table, checked in file order: EReadError where
// the source ends inside them, EInvalidGraphic where they describe no picture.
BmpHeader ReadBmpHeader(const ByteSource& src);

// Everything in front of the pixel rows of a width x height picture of this
// format; nothing for an empty picture, whose file is empty.
std::vector<std::uint8_t> BuildBmpHeaders(int width, int height, const TBitmapFormat& format);
