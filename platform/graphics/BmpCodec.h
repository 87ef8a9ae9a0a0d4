#pragma once
// BMP files: what the reader accepts and what the writer produces.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/graphics/TBitmap.h"

// Decodes a BMP file held in memory. A 0-byte input gives an empty picture.
// Failures: EReadError (ends inside headers, masks or table), EInvalidGraphic,
// EOutOfResources (code 8, the picture's memory cannot be had).
TBitmap DecodeBmp(const std::uint8_t* data, std::size_t size);

// Reads a BMP file; EFOpenError ("ファイル %s は開けません") when it cannot be
// opened, then as DecodeBmp.
TBitmap ReadBmpFile(const std::string& fileName);

// The bytes WriteBmpFile writes for the picture (none for an empty one).
std::vector<std::uint8_t> EncodeBmp(const TBitmap& bitmap);

// Writes the picture as a BMP file without ever destroying an existing file on
// failure: EFCreateError ("ファイル %s を作成できません") or EWriteError.
void WriteBmpFile(const TBitmap& bitmap, const std::string& fileName);
