#pragma once
// The Orientation tag (0x0112) of EXIF data, as JPEG's APP1 segment and PNG's
// eXIf chunk carry it.

#include <cstddef>
#include <cstdint>

namespace formats {

// The orientation 1-8 in IFD0 of the EXIF bytes (a TIFF header, "II" or
// "MM", and its directories), 0 when it is absent, out of range or the
// bytes end first.
int ExifOrientation(const std::uint8_t* data, std::size_t size);

// The same for a JPEG APP1 segment's data, which starts "Exif\0\0".
int ExifSegmentOrientation(const std::uint8_t* data, std::size_t size);

}  // namespace formats
