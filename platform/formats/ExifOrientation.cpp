/*
 * Walks the 12-byte entries of the first TIFF directory until the orientation tag turns up. The
 * first two bytes choose the byte order, and Reader applies it to the numbers that follow; the
 * JPEG variant strips its prefix and hands on the rest.
 */
#include "platform/formats/ExifOrientation.h"

#include <cstring>

#include "platform/formats/PictureTags.h"

namespace formats {

namespace {

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kTypeShort = 3;
constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kEntryBytes = 12;
constexpr std::uint8_t kSegmentPrefix[6] = {'E', 'x', 'i', 'f', 0, 0};

struct Reader {
  const std::uint8_t* data;
  bool big;
  std::uint32_t Get16(std::size_t at) const {
    return big ? (data[at] << 8) | data[at + 1] : data[at] | (data[at + 1] << 8);
  }
  std::uint32_t Get32(std::size_t at) const {
    return big ? (Get16(at) << 16) | Get16(at + 2) : Get16(at) | (Get16(at + 2) << 16);
  }
};

}  // namespace

int ExifOrientation(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size < kHeaderBytes) return 0;
  const bool little = data[0] == 'I' && data[1] == 'I';
  const bool big = data[0] == 'M' && data[1] == 'M';
  if (!little && !big) return 0;
  const Reader r{data, big};
  if (r.Get16(2) != 42) return 0;
  const std::size_t ifd = r.Get32(4);
  // The entry count takes two bytes; size is at least 8 here, so size - 2 cannot wrap.
  if (ifd > size - 2) return 0;
  const std::size_t entries = r.Get16(ifd);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t at = ifd + 2 + i * kEntryBytes;
    if (at > size - kEntryBytes) return 0;
    if (r.Get16(at) != kOrientationTag) continue;
    // The first orientation entry decides: one of another type or count gives 0, with no search
    // for a second.
    if (r.Get16(at + 2) != kTypeShort || r.Get32(at + 4) != 1) return 0;
    // A single short sits in the first two bytes of the entry's value field, in either byte order.
    const int value = static_cast<int>(r.Get16(at + 8));
    return value >= 1 && value <= kOrientationLast ? value : 0;
  }
  return 0;
}

int ExifSegmentOrientation(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size < sizeof kSegmentPrefix || std::memcmp(data, kSegmentPrefix, sizeof kSegmentPrefix) != 0) {
    return 0;
  }
  return ExifOrientation(data + sizeof kSegmentPrefix, size - sizeof kSegmentPrefix);
}

}  // namespace formats
