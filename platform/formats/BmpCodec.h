#pragma once
// BMP pictures as bytes: what the reader accepts and what the writer produces.
// The files themselves are BmpFile's.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/formats/BmpSource.h"
#include "platform/graphics/TBitmap.h"

// Decodes a BMP file held in memory. A 0-byte input gives an empty picture.
// Failures: EReadError (ends inside headers, masks or table), EInvalidGraphic,
// EOutOfResources (code 8, the picture's memory cannot be had).
TBitmap DecodeBmp(const std::uint8_t* data, std::size_t size);

// The same for bytes from a source (an open file, say).
TBitmap DecodeBmp(const ByteSource& src);

// The bytes WriteBmpFile writes for the picture (none for an empty one).
std::vector<std::uint8_t> EncodeBmp(const TBitmap& bitmap);

