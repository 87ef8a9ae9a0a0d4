#pragma once
// JPEG files, read only: a lossy copy would blur a black-and-white result, so
// pictures are never written as JPEG.

#include <cstddef>
#include <cstdint>

#include "platform/formats/PictureTags.h"
#include "platform/graphics/TBitmap.h"

// Whether the bytes start as a JPEG file does (a start-of-image marker).
bool IsJpeg(const std::uint8_t* data, std::size_t size);

// Baseline and progressive files: grey becomes 8-bit with a grey ramp, colour
// 24-bit; the density (JFIF) carries over. CMYK and YCCK fail. Failures as
// DecodePng's; a file that ends before its last row fails with the read error.
TBitmap DecodeJpeg(const std::uint8_t* data, std::size_t size, formats::PictureTags* tags = nullptr);

// What the header says of the picture DecodeJpeg gives: its size and form
// (bits, grey table, density); its orientation goes to tags. Failures as
// DecodeJpeg's for the header, the size bound included.
struct JpegHeader {
  int width = 0;
  int height = 0;
  TBitmapFormat format;
};
JpegHeader ReadJpegHeader(const std::uint8_t* data, std::size_t size, formats::PictureTags* tags = nullptr);

// For measuring a page, not for showing it: the picture in grey (a colour
// file's chroma is never decoded) at the library's smallest scale n/8 that is
// at least 1/reduction of the full size, rounded up (1/2 for 2, 3/8 for 3),
// made by its scaled inverse DCT, so that the full picture is never made.
// A 2 x 2 block becomes about its mean. The density is scaled with it.
// Failures as DecodeJpeg's.
TBitmap DecodeJpegGrey(const std::uint8_t* data, std::size_t size, int reduction);
