#pragma once
// --info: what a file holds, as one line for people or one JSON object.

#include <cstdint>
#include <string>
#include <vector>

#include "cli/Pages.h"
#include "imaging/Skew.h"
#include "platform/formats/ImageFile.h"

struct FileInfo {
  ImageFormat format = ImageFormat::Bmp;  // told by the file's first bytes
  PictureShape shape;                     // of the picture as loaded (the first page, or the first selected)
  std::vector<ImagePages::Size> pages;    // every page's size, in order (the selected ones' with --pages)
  // With --pages: the selected pages' numbers (from 1), in the order asked,
  // and the file's page count; empty without.
  std::vector<std::size_t> selected;
  std::size_t pageCount = 0;
  formats::PictureTags tags;              // the file's orientation
  // BMP only: the header's own size and compression field.
  std::uint32_t headerSize = 0;
  std::uint32_t compression = 0;
  imaging::Skew skew;  // of the page the picture shows
};

// What the named file (standard input for "-") holds, of the pages --pages
// selects (every page for an empty list); the failure of loading it where it
// cannot be read, UsageError naming the count where the list goes beyond the
// last page.
FileInfo Describe(const std::string& input, const PageList& list = {});

// Fills the BMP fields from a loaded file's bytes (nothing for another format).
void ReadBmpFields(const std::uint8_t* data, std::size_t size, FileInfo& info);

// "INPUT: BMP, 640 x 480, 24 bits per pixel, ..., skew 0.35 degrees" and its
// JSON twin ("skew": 0.35, "skewConfidence": 0.91; where nothing could be
// measured "skew": 0, "skewConfidence": null and "skewReason").
std::string InfoLine(const std::string& input, const FileInfo& info);
std::string InfoJson(const std::string& input, const FileInfo& info);
