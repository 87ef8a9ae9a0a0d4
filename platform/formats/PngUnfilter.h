#pragma once
// PNG's five row filters undone: what the reader does to every row of a
// non-interlaced file after inflating the image data whole.

#include <cstddef>
#include <cstdint>

namespace formats {

// PNG filter types, as the byte before each stored row gives them.
enum PngFilter : std::uint8_t { kPngNone = 0, kPngSub = 1, kPngUp = 2, kPngAverage = 3, kPngPaeth = 4 };

// Bytes past a row's end that UnfilterRow may read (in row and prev) or
// write (in out): buffers of rows leave this much room behind the last.
inline constexpr std::size_t kUnfilterSlack = 8;

// The n bytes of a stored row (its filter byte before it) with `filter`
// undone, into out. prev is the row above, already unfiltered (zeros above
// the first row); bpp the bytes of one pixel, 1 for depths below 8 (1 to
// 8). False for a filter type above 4.
bool UnfilterRow(std::uint8_t filter, const std::uint8_t* row, const std::uint8_t* prev, std::uint8_t* out,
                 std::size_t n, std::size_t bpp);

}  // namespace formats
