#pragma once
// --info: what a file holds, as one line for people or one JSON object.

#include <cstdint>
#include <string>

#include "platform/formats/ImageFile.h"
#include "platform/graphics/TBitmap.h"

struct FileInfo {
  ImageFormat format = ImageFormat::Bmp;  // told by the file's first bytes
  TBitmap picture;                        // as loaded
  formats::PictureTags tags;              // the file's orientation
  // BMP only: the header's own size and compression field.
  std::uint32_t headerSize = 0;
  std::uint32_t compression = 0;
};

// What the named file (standard input for "-") holds; the failure of loading
// it where it cannot be read.
FileInfo Describe(const std::string& input);

// Fills the BMP fields from a loaded file's bytes (nothing for another format).
void ReadBmpFields(const std::uint8_t* data, std::size_t size, FileInfo& info);

// "INPUT: BMP, 640 x 480, 24 bits per pixel, ..." and its JSON twin.
std::string InfoLine(const std::string& input, const FileInfo& info);
std::string InfoJson(const std::string& input, const FileInfo& info);
