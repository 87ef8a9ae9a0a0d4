#include "platform/formats/BmpCodec.h"

#include <array>
#include <cstring>
#include <utility>

#include "platform/formats/BmpHeader.h"
#include "platform/sysutils/Exceptions.h"

namespace {

// Sequential bytes from a source, for the run-length decoder.
class ByteReader {
 public:
  ByteReader(const ByteSource& source, std::uint64_t offset) : source_(source), offset_(offset) {}
  // The next byte, or -1 at the end of the data.
  int Next() {
    if (pos_ == end_) {
      end_ = source_.ReadAt(offset_, buffer_.data(), buffer_.size());
      offset_ += end_;
      pos_ = 0;
      if (end_ == 0) return -1;
    }
    return buffer_[pos_++];
  }

 private:
  const ByteSource& source_;
  std::uint64_t offset_;
  std::array<std::uint8_t, 64 * 1024> buffer_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// Run-length data (8 or 4 bits per pixel) into zero-filled bottom-up rows.
// Pixels that the data skips (deltas, early ends) keep index 0; runs are
// clipped at the row's end and anything past the last row is ignored.
void DecodeRle(ByteReader& in, std::uint8_t* bits, std::size_t stride, std::int64_t width, std::int64_t height,
               bool fourBit) {
  std::int64_t x = 0;
  std::int64_t y = 0;  // row in storage (file) order
  std::uint8_t* row = bits;
  auto put = [&](int index) {
    if (x < width) {
      if (fourBit) {
        std::uint8_t& b = row[x >> 1];
        b = (x & 1) ? static_cast<std::uint8_t>((b & 0xF0) | index) : static_cast<std::uint8_t>((b & 0x0F) | (index << 4));
      } else {
        row[x] = static_cast<std::uint8_t>(index);
      }
    }
    ++x;
  };
  for (;;) {
    const int count = in.Next();
    const int value = in.Next();
    if (value < 0) return;
    if (count > 0) {  // a run of one index (two alternating ones at 4 bits)
      if (x < width) {
        const std::int64_t n = std::min<std::int64_t>(count, width - x);
        if (fourBit) {
          for (std::int64_t i = 0; i < n; ++i) put((i & 1) ? value & 0x0F : value >> 4);
        } else {
          std::memset(row + x, value, static_cast<std::size_t>(n));
          x += n;
        }
      }
      continue;
    }
    switch (value) {
      case 0:  // end of line
        x = 0;
        if (++y >= height) return;
        row += stride;
        break;
      case 1:  // end of bitmap
        return;
      case 2: {  // delta: move right and up
        const int dx = in.Next();
        const int dy = in.Next();
        if (dy < 0) return;
        x = std::min<std::int64_t>(x + dx, width);
        if (dy > 0) {
          y += dy;
          if (y >= height) return;
          row = bits + static_cast<std::size_t>(y) * stride;
        }
        break;
      }
      default: {  // absolute run of `value` pixels, padded to a 16-bit boundary
        const int bytes = fourBit ? (value + 1) / 2 : value;
        for (int i = 0; i < bytes; ++i) {
          const int b = in.Next();
          if (b < 0) return;
          if (fourBit) {
            put(b >> 4);
            if (2 * i + 1 < value) put(b & 0x0F);
          } else {
            put(b);
          }
        }
        if (bytes & 1) {
          if (in.Next() < 0) return;
        }
        break;
      }
    }
    if (x > width) x = width;
  }
}

}  // namespace

TBitmap DecodeBmp(const ByteSource& src) {
  if (src.Size() == 0) return TBitmap();
  if (src.Size() < kBmpFileHeaderSize) ThrowReadError();
  BmpHeader h = ReadBmpHeader(src);
  if (h.width == 0 || h.height == 0) return TBitmap();

  TBitmap::CheckReadSize(static_cast<std::uint64_t>(h.width), static_cast<std::uint64_t>(h.height));

  const std::uint64_t dataStart = h.PixelDataStart(src.Size());
  const bool rle = h.RunLength();
  const bool fourBit = h.compression == kBmpCompressRle4;

  if (!rle) {
    // Rows stored as the picture keeps them: used where they lie, if the
    // source can map them.
    const std::size_t imageSize =
        TBitmap::StrideFor(static_cast<int>(h.width), h.bitCount) * static_cast<std::size_t>(h.height);
    if (PixelBuffer mapped = src.Map(dataStart, imageSize); mapped.size() != 0) {
      return TBitmap(static_cast<int>(h.width), static_cast<int>(h.height), std::move(h.format), std::move(mapped));
    }
  }
  TBitmap bitmap(static_cast<int>(h.width), static_cast<int>(h.height), std::move(h.format));
  std::uint8_t* bits = bitmap.MutableBits();
  if (rle) {
    ByteReader in(src, dataStart);
    DecodeRle(in, bits, bitmap.Stride(), h.width, h.height, fourBit);
  } else {
    // Missing bytes at the end stay 0.
    src.ReadAt(dataStart, bits, bitmap.ImageSize());
  }
  return bitmap;
}

TBitmap DecodeBmp(const std::uint8_t* data, std::size_t size) {
  const MemorySource source(data, size);
  return DecodeBmp(source);
}

std::vector<std::uint8_t> EncodeBmp(const TBitmap& bitmap) {
  std::vector<std::uint8_t> out = BuildBmpHeaders(bitmap.Width(), bitmap.Height(), bitmap.Format());
  if (!bitmap.Empty()) out.insert(out.end(), bitmap.Bits(), bitmap.Bits() + bitmap.ImageSize());
  return out;
}

