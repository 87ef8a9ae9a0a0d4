#include "platform/formats/PixelRules.h"

#include <utility>

namespace formats {

TBitmapFormat GreyFormat() {
  std::vector<std::uint32_t> ramp(256);
  for (std::uint32_t v = 0; v < 256; ++v) ramp[v] = TableEntry(v, v, v);
  return IndexedFormat(std::move(ramp));
}

bool IsGreyRamp(const TBitmapFormat& format) {
  if (format.bitCount != 8 || format.bitfields || format.palette.size() != 256) return false;
  for (std::uint32_t v = 0; v < 256; ++v) {
    if ((format.palette[v] & 0xFFFFFFu) != TableEntry(v, v, v)) return false;
  }
  return true;
}

TBitmapFormat IndexedFormat(std::vector<std::uint32_t> table) {
  TBitmapFormat f;
  f.bitCount = 8;
  f.clrUsed = static_cast<std::uint32_t>(table.size());
  f.palette = std::move(table);
  return f;
}

bool IsBlackWhite(const TBitmapFormat& format) {
  return format.bitCount == 1 && format.palette.size() == 2 && (format.palette[0] & 0xFFFFFFu) == 0 &&
         (format.palette[1] & 0xFFFFFFu) == 0xFFFFFFu;
}

}  // namespace formats
