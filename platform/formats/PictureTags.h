#pragma once
// What a picture file says about its pixels beside the pixels themselves, for
// those who ask (--info, --auto-orient); the pixels are always given as stored.

#include "platform/graphics/TBitmap.h"

namespace formats {

// The orientations of TIFF's Orientation tag and EXIF's (the same numbers):
// where the stored first row and first column belong when shown.
inline constexpr int kOrientationAsStored = 1;  // top row first, left column first
inline constexpr int kOrientationLast = 8;

struct PictureTags {
  // 1-8 as the file says, 1 where it says nothing or something out of range.
  int orientation = kOrientationAsStored;
};

// A picture's size and pixel form as its full decoding gives them, for a
// reader that made a smaller copy instead.
struct PictureShape {
  int width = 0;
  int height = 0;
  TBitmapFormat format;
};

}  // namespace formats
