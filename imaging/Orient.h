#pragma once
// A picture shown as its file's orientation tag says (TIFF Orientation or
// EXIF orientation, 1-8): files are read with their pixels as stored, and
// --auto-orient turns them upright with this.

#include "platform/graphics/TBitmap.h"

namespace imaging {

// The picture as orientation (1-8) says to show it: 1 as stored; 2 mirrored
// left to right; 3 turned 180 degrees; 4 mirrored top to bottom; 5 mirrored
// about the main diagonal (transposed); 6 turned 90 degrees clockwise; 7
// mirrored about the other diagonal; 8 turned 90 degrees anticlockwise. 5 to 8
// swap width and height. The format (depth, table, resolution) is kept,
// resolutions swapped with the sides; any other value gives the picture as
// stored.
TBitmap Orient(const TBitmap& source, int orientation);

}  // namespace imaging
