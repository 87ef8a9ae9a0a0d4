#pragma once
// --info: what a file holds, as one line for people or one JSON object.

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/Skew.h"
#include "platform/formats/ImageFile.h"

struct FileInfo {
  ImageFormat format = ImageFormat::Bmp;  // told by the file's first bytes
  PictureShape shape;                     // of the picture as loaded (the first page)
  std::vector<ImagePages::Size> pages;    // every page's size, in order
  formats::PictureTags tags;              // the file's orientation
  // BMP only: the header's own size and compression field.
  std::uint32_t headerSize = 0;
  std::uint32_t compression = 0;
  imaging::Skew skew;  // of the page the picture shows
};

// What the named file (standard input for "-") holds; the failure of loading
// it where it cannot be read.
FileInfo Describe(const std::string& input);

// Fills the BMP fields from a loaded file's bytes (nothing for another format).
void ReadBmpFields(const std::uint8_t* data, std::size_t size, FileInfo& info);

// "INPUT: BMP, 640 x 480, 24 bits per pixel, ..., skew 0.35 degrees" and its
// JSON twin ("skew": 0.35, "skewConfidence": 0.91; where nothing could be
// measured "skew": 0, "skewConfidence": null and "skewReason").
std::string InfoLine(const std::string& input, const FileInfo& info);
std::string InfoJson(const std::string& input, const FileInfo& info);
