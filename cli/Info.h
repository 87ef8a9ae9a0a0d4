#pragma once
// --info: what a file holds, as one line for people or one JSON object.

#include <cstdint>
#include <string>

#include "platform/graphics/TBitmap.h"

struct FileInfo {
  std::string format;  // "BMP", "PNG", "TIFF", "JPEG", or "unknown"
  TBitmap picture;     // as loaded
  // BMP only: the header's own size and compression field.
  std::uint32_t headerSize = 0;
  std::uint32_t compression = 0;
};

// The format named by a file's first bytes.
std::string FormatByContent(const std::uint8_t* data, std::size_t size);

// Fills the BMP fields from a file's first bytes (nothing for another format).
void ReadBmpFields(const std::uint8_t* data, std::size_t size, FileInfo& info);

// "INPUT: BMP, 640 x 480, 24 bits per pixel, ..." and its JSON twin.
std::string InfoLine(const std::string& input, const FileInfo& info);
std::string InfoJson(const std::string& input, const FileInfo& info);
