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
