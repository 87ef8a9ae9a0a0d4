/*
 * Turns the front of a BMP file into a checked BmpHeader, and builds such a front from a
 * TBitmapFormat. ReadBmpHeader works in steps, since each part tells how long the next one is:
 * file header, size of the info header, the header itself, then masks and colour table. What a
 * later write needs goes into the header's format, which BuildBmpHeaders takes back. Both go
 * through the small little-endian helpers, so neither depends on the host's byte order.
 */
#include "platform/formats/BmpHeader.h"

#include <array>

#include "platform/sysutils/Exceptions.h"

namespace {

constexpr std::size_t kMaskSize = 4;

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
void Put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, v & 0xFFFFu);
  Put16(out, v >> 16);
}

bool IsKnownDepth(int bitCount) {
  return bitCount == 1 || bitCount == 4 || bitCount == 8 || bitCount == 16 || bitCount == 24 || bitCount == 32;
}

bool CompressionFitsDepth(std::uint32_t compression, int bitCount) {
  switch (compression) {
    case kBmpCompressNone: return true;
    case kBmpCompressRle8: return bitCount == 8;
    case kBmpCompressRle4: return bitCount == 4;
    case kBmpCompressBitfields:
    case kBmpCompressAlphaBitfields: return bitCount == 16 || bitCount == 32;
    default: return false;
  }
}

// The colour table to write: the image's own, or a black one of full size for
// an indexed image that has none (what its pixels show).
std::vector<std::uint32_t> TableToWrite(const TBitmapFormat& f) {
  std::vector<std::uint32_t> table = f.palette;
  // A 4-bit image without a palette gets 1 << 4 = 16 zero entries.
  if (table.empty() && f.bitCount <= 8) table.assign(std::size_t{1} << f.bitCount, 0);
  if (table.size() > kBmpMaxColors) table.resize(kBmpMaxColors);
  return table;
}

}  // namespace

BmpHeader ReadBmpHeader(const ByteSource& src) {
  BmpHeader h;
  std::array<std::uint8_t, kBmpFileHeaderSize + kBmpHeaderWithMasksSize> buf{};
  src.ReadExact(0, buf.data(), kBmpFileHeaderSize);
  if (buf[0] != 'B' || buf[1] != 'M') ThrowInvalidBitmap();
  h.dataOffset = Get32(&buf[10]);

  // Only the header's size is read first, because it decides how many bytes may be asked for; the
  // branches below read again from the same offset so that info counts from the header's start.
  src.ReadExact(kBmpFileHeaderSize, &buf[kBmpFileHeaderSize], 4);
  h.headerSize = Get32(&buf[kBmpFileHeaderSize]);
  const std::uint8_t* info = &buf[kBmpFileHeaderSize];
  TBitmapFormat& f = h.format;
  // Summed in 64 bits: a header size near 0xFFFFFFFF would wrap a 32-bit sum and pass the size
  // check below.
  std::uint64_t afterHeader = kBmpFileHeaderSize + std::uint64_t{h.headerSize};

  if (h.headerSize == kBmpCoreHeaderSize) {
    src.ReadExact(kBmpFileHeaderSize, &buf[kBmpFileHeaderSize], kBmpCoreHeaderSize);
    h.width = Get16(info + 4);
    h.height = Get16(info + 6);
    if (Get16(info + 8) != 1) ThrowInvalidBitmap();
    h.bitCount = Get16(info + 10);
    f.coreHeader = true;
  } else if (h.headerSize >= kBmpInfoHeaderSize) {
    // Bytes of a longer header past the fields used here are skipped, but the
    // file must hold them all.
    if (src.Size() < afterHeader) ThrowReadError();
    // Sizes 40 to 51 use the first 40 bytes alone; from 52 up the masks are read too, which is all
    // that buf has room for.
    const std::size_t used = h.headerSize >= kBmpHeaderWithMasksSize ? kBmpHeaderWithMasksSize : kBmpInfoHeaderSize;
    src.ReadExact(kBmpFileHeaderSize, &buf[kBmpFileHeaderSize], used);
    h.width = static_cast<std::int32_t>(Get32(info + 4));
    // Widened before negation: the lowest 32-bit height, -2147483648, has no positive counterpart
    // in 32 bits.
    const std::int64_t height = static_cast<std::int32_t>(Get32(info + 8));
    h.topDown = height < 0;
    h.height = height < 0 ? -height : height;
    if (Get16(info + 12) != 1) ThrowInvalidBitmap();
    h.bitCount = Get16(info + 14);
    h.compression = Get32(info + 16);
    f.xPelsPerMeter = static_cast<std::int32_t>(Get32(info + 24));
    f.yPelsPerMeter = static_cast<std::int32_t>(Get32(info + 28));
    f.clrUsed = Get32(info + 32);
    f.clrImportant = Get32(info + 36);
  } else {
    ThrowInvalidBitmap();
  }

  if (!IsKnownDepth(h.bitCount) || !CompressionFitsDepth(h.compression, h.bitCount)) ThrowInvalidBitmap();
  // A width or height of 0 passes here. The limit on colours also bounds the table read below to
  // 256 * 4 = 1024 bytes.
  if (h.width < 0 || f.clrUsed > kBmpMaxColors) ThrowInvalidBitmap();
  // Run-length data always runs bottom-up; a top-down one has no defined meaning.
  if (h.topDown && (h.compression == kBmpCompressRle8 || h.compression == kBmpCompressRle4)) ThrowInvalidBitmap();
  f.bitCount = h.bitCount;
  f.topDown = h.topDown;

  if (h.compression == kBmpCompressBitfields || h.compression == kBmpCompressAlphaBitfields) {
    f.bitfields = true;
    if (h.headerSize >= kBmpHeaderWithMasksSize) {
      f.redMask = Get32(info + 40);
      f.greenMask = Get32(info + 44);
      f.blueMask = Get32(info + 48);
    } else {
      // Red, green, blue (and alpha for the alpha variant) follow the header.
      const std::size_t count = h.compression == kBmpCompressAlphaBitfields ? 4 : 3;
      std::array<std::uint8_t, 4 * kMaskSize> masks{};
      // With a 40-byte header the masks start at 14 + 40 = 54, so the colour table starts at 66,
      // or at 70 with the alpha mask, which is stepped over but not kept.
      src.ReadExact(afterHeader, masks.data(), count * kMaskSize);
      f.redMask = Get32(&masks[0]);
      f.greenMask = Get32(&masks[4]);
      f.blueMask = Get32(&masks[8]);
      afterHeader += count * kMaskSize;
    }
  }

  std::uint32_t colors = f.clrUsed;
  // A count of 0 means the full table for indexed depths, so 4 bits give 16 entries; deeper images
  // have a table only when they declare one.
  if (colors == 0 && h.bitCount <= 8) colors = 1u << h.bitCount;
  const std::size_t entrySize = f.coreHeader ? 3 : 4;
  std::vector<std::uint8_t> table(colors * entrySize);
  src.ReadExact(afterHeader, table.data(), table.size());
  f.palette.resize(colors);
  for (std::uint32_t i = 0; i < colors; ++i) {
    const std::uint8_t* e = &table[i * entrySize];
    // Blue, green and red from the file become 0x00RRGGBB; the fourth byte of a 4-byte entry is
    // kept on top, so that BuildBmpHeaders can write it back.
    f.palette[i] = e[0] | (std::uint32_t{e[1]} << 8) | (std::uint32_t{e[2]} << 16) |
                   (f.coreHeader ? 0u : std::uint32_t{e[3]} << 24);
  }
  h.tableEnd = afterHeader + table.size();
  return h;
}

// height is a plain row count and must not be negative; f.topDown alone gives the row order.
std::vector<std::uint8_t> BuildBmpHeaders(int width, int height, const TBitmapFormat& f) {
  if (width == 0 || height == 0) return {};
  const std::size_t imageSize = TBitmap::StrideFor(width, f.bitCount) * static_cast<std::size_t>(height);
  const std::vector<std::uint32_t> table = TableToWrite(f);
  const std::size_t fullTable = f.bitCount <= 8 ? std::size_t{1} << f.bitCount : 0;
  // The core header holds 16-bit sizes, no row order, masks or colour count.
  const bool core = f.coreHeader && width <= 0xFFFF && height <= 0xFFFF && !f.topDown &&
                    !f.bitfields && table.size() == fullTable;
  const std::uint32_t infoSize = core ? kBmpCoreHeaderSize : kBmpInfoHeaderSize;
  const std::uint32_t maskBytes = f.bitfields ? 3 * kMaskSize : 0;
  const std::uint32_t tableBytes = static_cast<std::uint32_t>(table.size() * (core ? 3 : 4));
  // For 8 bits with a full table this is 14 + 12 + 768 = 794 with the core header and 14 + 40 +
  // 1024 = 1078 with the longer one.
  const std::uint32_t offset = static_cast<std::uint32_t>(kBmpFileHeaderSize) + infoSize + maskBytes + tableBytes;
  const std::uint64_t fileSize = offset + std::uint64_t{imageSize};

  std::vector<std::uint8_t> out;
  out.reserve(offset);
  out.push_back('B');
  out.push_back('M');
  Put32(out, fileSize > UINT32_MAX ? 0 : static_cast<std::uint32_t>(fileSize));
  Put32(out, 0);
  Put32(out, offset);
  Put32(out, infoSize);
  if (core) {
    Put16(out, static_cast<std::uint32_t>(width));
    Put16(out, static_cast<std::uint32_t>(height));
    Put16(out, 1);
    Put16(out, static_cast<std::uint32_t>(f.bitCount));
  } else {
    // The declared count must describe the table that is written.
    const std::uint32_t declared = f.clrUsed != 0 ? f.clrUsed : static_cast<std::uint32_t>(fullTable);
    // A count of 0 is kept where the table is full; a 4-bit image with 10 entries and no count
    // declares 10, since 0 would promise 16.
    const std::uint32_t clrUsed = declared == table.size() ? f.clrUsed : static_cast<std::uint32_t>(table.size());
    Put32(out, static_cast<std::uint32_t>(width));
    Put32(out, static_cast<std::uint32_t>(f.topDown ? -height : height));
    Put16(out, 1);
    Put16(out, static_cast<std::uint32_t>(f.bitCount));
    // An image read with the alpha variant is written as the three-mask one too, to agree with the
    // 12 mask bytes counted in offset.
    Put32(out, f.bitfields ? kBmpCompressBitfields : kBmpCompressNone);
    Put32(out, static_cast<std::uint32_t>(imageSize));
    Put32(out, static_cast<std::uint32_t>(f.xPelsPerMeter));
    Put32(out, static_cast<std::uint32_t>(f.yPelsPerMeter));
    Put32(out, clrUsed);
    Put32(out, f.clrImportant);
  }
  if (f.bitfields) {
    Put32(out, f.redMask);
    Put32(out, f.greenMask);
    Put32(out, f.blueMask);
  }
  for (const std::uint32_t entry : table) {
    if (core) {
      out.push_back(static_cast<std::uint8_t>(entry));
      out.push_back(static_cast<std::uint8_t>(entry >> 8));
      out.push_back(static_cast<std::uint8_t>(entry >> 16));
    } else {
      Put32(out, entry);
    }
  }
  return out;
}

